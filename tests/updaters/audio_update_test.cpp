#include "updaters/audio_update.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/install_layout.h"
#include "support/file_tree.h"
#include "support/updater_fixture.h"

namespace virelune {
namespace {

using testing::listTree;
using testing::makeTree;
using testing::plus;
using testing::Reply;
using testing::reply;
using testing::TempDir;
using testing::ZipItem;

// A bundle's "Contents" folder with audio installed: the game root "Game"
// and the bundle's backup folder, which also holds the data-archive backup.
const std::vector<std::string> installed = {
    "Backup/Audio/stale.ogg=a0", "Backup/Game.rgssad.bak=g0", "Game/Audio/a.ogg=a1", "Game/Audio/only-old.ogg=o1",
    "Game/Audio/sfx/hit.ogg=h1", "Game/Game.rgssad=g1",       "Game/readme.txt=r1",
};

// The move replaces the former audio backup instead of merging with it, which is why stale.ogg is
// missing here while only-old.ogg has arrived. Game.rgssad.bak still holds "g0" because an audio
// update leaves the data-archive backup alone.
const std::string installedAudioAsBackup =
    "Backup/ 755\n"
    "Backup/Audio/ 755\n"
    "Backup/Audio/a.ogg 644 \"a1\"\n"
    "Backup/Audio/only-old.ogg 644 \"o1\"\n"
    "Backup/Audio/sfx/ 755\n"
    "Backup/Audio/sfx/hit.ogg 644 \"h1\"\n"
    "Backup/Game.rgssad.bak 644 \"g0\"\n";

// Stops before readme.txt, so each case that uses it adds that line itself. Listings are in byte
// order with capitals before small letters, so a leftover "Game/audio.tmp.zip" belongs between
// "Game/Game.rgssad" and "Game/readme.txt".
const std::string installedListing =
    "Backup/ 755\n"
    "Backup/Audio/ 755\n"
    "Backup/Audio/stale.ogg 644 \"a0\"\n"
    "Backup/Game.rgssad.bak 644 \"g0\"\n"
    "Game/ 755\n"
    "Game/Audio/ 755\n"
    "Game/Audio/a.ogg 644 \"a1\"\n"
    "Game/Audio/only-old.ogg 644 \"o1\"\n"
    "Game/Audio/sfx/ 755\n"
    "Game/Audio/sfx/hit.ogg 644 \"h1\"\n"
    "Game/Game.rgssad 644 \"g1\"\n";

// The audio archive: the audio folder's files under "Audio", and one file at
// its top level that lands in the game root.
const std::vector<ZipItem> audioArchive = {
    {"Audio/", ""},       {"Audio/a.ogg", "a2"}, {"Audio/b.ogg", "b2", false}, {"Audio/sfx/hit.ogg", "h2"},
    {"readme.txt", "r2"},
};

// The archive has no entry for the sfx folder itself, so extraction has to create it from the path
// of hit.ogg. The absence of only-old.ogg shows that the new files go into a fresh folder, not
// over the old one.
const std::string newAudio =
    "Game/Audio/ 755\n"
    "Game/Audio/a.ogg 644 \"a2\"\n"
    "Game/Audio/b.ogg 644 \"b2\"\n"
    "Game/Audio/sfx/ 755\n"
    "Game/Audio/sfx/hit.ogg 644 \"h2\"\n";

// Compares the raw entry text, so the slash in the prefix matters: "Backup/" drops
// "Backup/Audio/stale.ogg=a0" but would keep "Backup=file". The remaining entries keep their
// order.
std::vector<std::string> without(const std::vector<std::string>& tree, const std::string& prefix) {
  std::vector<std::string> kept;
  for (const std::string& entry : tree) {
    if (!entry.starts_with(prefix)) kept.push_back(entry);
  }
  return kept;
}

using AudioUpdateTest = testing::UpdaterTest;

// Each outcome of the update against what the bundle's "Contents" folder
// holds afterwards: the game root with its audio folder and the downloaded
// archive, and the bundle's backup folder.
TEST_F(AudioUpdateTest, BundleAfterEachOutcome) {
  struct Case {
    std::string name;
    std::vector<std::string> before;  // below "Contents"
    Reply answer;
    std::string error;  // empty: success; "@" stands for the "Contents" folder
    std::string after;
  };
  const std::vector<Case> cases = {
      {"success, audio was installed: files the archive lacks go to the backup",
       plus(installed, {"Game/audio.tmp.zip=stale"}), reply(200, zipBytes(audioArchive)), "",
       installedAudioAsBackup + "Game/ 755\n" + newAudio + "Game/Game.rgssad 644 \"g1\"\nGame/readme.txt 644 \"r2\"\n"},
      {"success, no audio and no backup folder yet",
       {"Game/Game.rgssad=g1"},
       reply(200, zipBytes(audioArchive)),
       "",
       "Backup/ 755\nBackup/Audio/ 755\nGame/ 755\n" + newAudio +
           "Game/Game.rgssad 644 \"g1\"\nGame/readme.txt 644 \"r2\"\n"},
      {"success, an archive without the audio folder", installed, reply(200, zipBytes({{"readme.txt", "r2"}})), "",
       installedAudioAsBackup + "Game/ 755\nGame/Game.rgssad 644 \"g1\"\nGame/readme.txt 644 \"r2\"\n"},
      {"download failed: nothing changes, an earlier download stays", plus(installed, {"Game/audio.tmp.zip=stale"}),
       reply(404), "download failed: 404 Not Found",
       installedListing + "Game/audio.tmp.zip 644 \"stale\"\nGame/readme.txt 644 \"r1\"\n"},
      {"download cut short: what came stays", installed, testing::replyShort(1000, "partial"), "unexpected EOF",
       installedListing + "Game/audio.tmp.zip 644 \"partial\"\nGame/readme.txt 644 \"r1\"\n"},
      {"a file where the backup folder goes", plus(without(installed, "Backup/"), {"Backup=file"}),
       reply(200, zipBytes(audioArchive)), "mkdir @/Backup: Not a directory",
       "Backup 644 \"file\"\n" + installedListing.substr(installedListing.find("Game/ 755\n")) +
           "Game/readme.txt 644 \"r1\"\n"},
      {"a dangling link where the audio backup goes", plus(without(installed, "Backup/Audio/"), {"Backup/Audio->gone"}),
       reply(200, zipBytes(audioArchive)), "mkdir @/Backup/Audio: File exists",
       "Backup/ 755\nBackup/Audio -> gone\nBackup/Game.rgssad.bak 644 \"g0\"\n" +
           installedListing.substr(installedListing.find("Game/ 755\n")) + "Game/readme.txt 644 \"r1\"\n"},
      // The installed audio moved aside before the archive was opened.
      {"the download is no ZIP archive", installed, reply(200, "<html>not an archive</html>"),
       "zip: not a valid zip file",
       installedAudioAsBackup + "Game/ 755\nGame/Game.rgssad 644 \"g1\"\nGame/readme.txt 644 \"r1\"\n"},
      {"the download is no ZIP archive, no audio was installed",
       {"Game/Game.rgssad=g1"},
       reply(200, "<html>not an archive</html>"),
       "zip: not a valid zip file",
       "Backup/ 755\nBackup/Audio/ 755\nGame/ 755\nGame/Game.rgssad 644 \"g1\"\n"},
      // A link of the audio folder that leads within the game root is kept
      // as a link; one that leads out of it refuses the archive before the
      // first file is written.
      {"success, the archive's links stay links inside the game root", installed,
       reply(200, zipBytes({{"Audio/a.ogg", "a2"},
                            testing::linkItem("Audio/current.ogg", "a.ogg"),
                            testing::linkItem("Audio/readme", "../readme.txt")})),
       "",
       installedAudioAsBackup + "Game/ 755\n"
                                "Game/Audio/ 755\n"
                                "Game/Audio/a.ogg 644 \"a2\"\n"
                                "Game/Audio/current.ogg -> a.ogg\n"
                                "Game/Audio/readme -> ../readme.txt\n"
                                "Game/Game.rgssad 644 \"g1\"\n"
                                "Game/readme.txt 644 \"r1\"\n"},
      {"a link leads out of the game root", installed,
       reply(200, zipBytes({{"Audio/a.ogg", "a2"}, testing::linkItem("Audio/bundle", "../../Backup")})),
       "zip contains invalid link: Audio/bundle -> ../../Backup",
       installedAudioAsBackup + "Game/ 755\nGame/Game.rgssad 644 \"g1\"\nGame/readme.txt 644 \"r1\"\n"},
      // A link that stood in the game root before is one the archive's
      // names do not show: judged on the disk, the new link climbs out
      // through it, and the archive's links do not stay.
      {"a link leads out of the game root through a link already there", plus(installed, {"Game/Data/up->.."}),
       reply(200, zipBytes({{"Audio/a.ogg", "a2"},
                            testing::linkItem("Audio/current.ogg", "a.ogg"),
                            testing::linkItem("Audio/out", "../Data/up/..")})),
       "zip contains invalid link: Audio/out -> ../Data/up/..",
       installedAudioAsBackup + "Game/ 755\n"
                                "Game/Audio/ 755\n"
                                "Game/Audio/a.ogg 644 \"a2\"\n"
                                "Game/Data/ 755\n"
                                "Game/Data/up -> ..\n"
                                "Game/Game.rgssad 644 \"g1\"\n"
                                "Game/readme.txt 644 \"r1\"\n"},
      {"an entry climbs out: the entries before it are written", installed,
       reply(200, zipBytes({{"Audio/a.ogg", "a2"}, {"../../escaped", "x"}, {"Audio/b.ogg", "b2"}})),
       "zip contains invalid path: ../../escaped",
       installedAudioAsBackup + "Game/ 755\n"
                                "Game/Audio/ 755\n"
                                "Game/Audio/a.ogg 644 \"a2\"\n"
                                "Game/Game.rgssad 644 \"g1\"\n"
                                "Game/readme.txt 644 \"r1\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    const InstallLayout layout = layoutAt(base.path());
    const std::string& contents = layout.audio.bundleContents;
    makeTree(contents, plus({"Game/"}, c.before));
    const std::string url = serve(c.answer);
    const Result<void> updated = quietly([&] { return updateAudio(layout.audio, url); });
    if (c.error.empty()) {
      EXPECT_TRUE(updated) << updated.error().message;
    } else {
      ASSERT_FALSE(updated);
      EXPECT_EQ(updated.error().message, at(c.error, contents));
    }
    EXPECT_EQ(testing::withoutKeptIndexes(listTree(contents)), c.after);
    EXPECT_EQ(listTree(base.path()).find("escaped"), std::string::npos) << "nothing lands outside the game root";
  }
}

}  // namespace
}  // namespace virelune
