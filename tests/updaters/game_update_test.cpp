#include "updaters/game_update.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "base/paths.h"
#include "launcher/install_layout.h"
#include "support/file_tree.h"
#include "support/small_disk.h"
#include "support/updater_fixture.h"

namespace virelune {
namespace {

using testing::listTree;
using testing::makeTree;
using testing::plus;
using testing::Reply;
using testing::reply;
using testing::TempDir;

using GameUpdateTest = testing::UpdaterTest;

// Each outcome of the update against what the bundle's "Contents" folder
// holds afterwards: the game root with the installed and the downloaded data
// archive, and the bundle's backup folder, which the audio backup shares.
TEST_F(GameUpdateTest, BundleAfterEachOutcome) {
  const std::vector<std::string> installed = {
      "Backup/Audio/x.ogg=a0",
      "Backup/Game.rgssad.bak=g0",
      "Game/Game.rgssad=g1",
  };
  const std::string backupAudio =
      "Backup/ 755\n"
      "Backup/Audio/ 755\n"
      "Backup/Audio/x.ogg 644 \"a0\"\n";
  struct Case {
    std::string name;
    std::vector<std::string> before;  // below "Contents"
    Reply answer;
    std::string error;  // empty: success; "@" stands for the "Contents" folder
    std::string after;
  };
  const std::vector<Case> cases = {
      {"success, an archive was installed: it is the only backup",
       plus(installed, {"Game/Game.rgssad.new=half of an earlier try"}), reply(200, "g2"), "",
       backupAudio + "Backup/Game.rgssad.bak 644 \"g1\"\n"
                     "Game/ 755\n"
                     "Game/Game.rgssad 644 \"g2\"\n"},
      {"success, no archive installed: the older backup goes",
       {"Backup/Game.rgssad.bak=g0", "Game/"},
       reply(200, "g2"),
       "",
       "Backup/ 755\nGame/ 755\nGame/Game.rgssad 644 \"g2\"\n"},
      {"success, first installation: the backup folder is made",
       {"Game/"},
       reply(200, "g2"),
       "",
       "Backup/ 755\nGame/ 755\nGame/Game.rgssad 644 \"g2\"\n"},
      // The folder can neither be removed as one entry nor be renamed onto,
      // so the installed archive is replaced in place without a backup.
      {"success, a non-empty folder where the backup goes",
       {"Backup/Game.rgssad.bak/keep=k", "Game/Game.rgssad=g1"},
       reply(200, "g2"),
       "",
       "Backup/ 755\n"
       "Backup/Game.rgssad.bak/ 755\n"
       "Backup/Game.rgssad.bak/keep 644 \"k\"\n"
       "Game/ 755\n"
       "Game/Game.rgssad 644 \"g2\"\n"},
      {"download failed: nothing changes, an earlier download stays",
       plus(installed, {"Game/Game.rgssad.new=half of an earlier try"}), reply(404), "download failed: 404 Not Found",
       backupAudio + "Backup/Game.rgssad.bak 644 \"g0\"\n"
                     "Game/ 755\n"
                     "Game/Game.rgssad 644 \"g1\"\n"
                     "Game/Game.rgssad.new 644 \"half of an earlier try\"\n"},
      {"download cut short: what came stays beside the installed archive", installed,
       testing::replyShort(1000, "partial"), "unexpected EOF",
       backupAudio + "Backup/Game.rgssad.bak 644 \"g0\"\n"
                     "Game/ 755\n"
                     "Game/Game.rgssad 644 \"g1\"\n"
                     "Game/Game.rgssad.new 644 \"partial\"\n"},
      {"no game root: the download has nowhere to go and no backup folder is made",
       {},
       reply(200, "g2"),
       "open @/Game/Game.rgssad.new: No such file or directory",
       ""},
      {"a file where the backup folder goes",
       {"Backup=file", "Game/Game.rgssad=g1"},
       reply(200, "g2"),
       "mkdir @/Backup: Not a directory",
       "Backup 644 \"file\"\n"
       "Game/ 755\n"
       "Game/Game.rgssad 644 \"g1\"\n"
       "Game/Game.rgssad.new 644 \"g2\"\n"},
      {"a folder where the installed archive is: the final rename fails",
       {"Backup/Game.rgssad.bak/keep=k", "Game/Game.rgssad/inside=i"},
       reply(200, "g2"),
       "rename @/Game/Game.rgssad.new @/Game/Game.rgssad: File exists",
       "Backup/ 755\n"
       "Backup/Game.rgssad.bak/ 755\n"
       "Backup/Game.rgssad.bak/keep 644 \"k\"\n"
       "Game/ 755\n"
       "Game/Game.rgssad/ 755\n"
       "Game/Game.rgssad/inside 644 \"i\"\n"
       "Game/Game.rgssad.new 644 \"g2\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    const InstallLayout layout = layoutAt(base.path());
    const std::string& contents = layout.game.bundleContents;
    makeTree(contents, plus({"./"}, c.before));
    const std::string url = serve(c.answer);
    const Result<void> updated = quietly([&] { return updateGame(layout.game, url); });
    if (c.error.empty()) {
      EXPECT_TRUE(updated) << updated.error().message;
    } else {
      ASSERT_FALSE(updated);
      EXPECT_EQ(updated.error().message, at(c.error, contents));
    }
    EXPECT_EQ(testing::withoutKeptIndexes(listTree(contents)), c.after);
  }
}

// A patch frame of a few bytes that declares `size` bytes of content, with
// a checksum, followed by bytes that decode to nothing: what an unsigned host
// can serve to claim a player's free space.
std::string claimingFrame(std::uint32_t size) {
  std::string frame("\x28\xb5\x2f\xfd", 4);
  frame += static_cast<char>(0x80 | 0x04);  // a four-byte content size, a checksum
  frame += static_cast<char>(10 << 3);      // a 1 MiB window
  for (int i = 0; i < 4; ++i) frame += static_cast<char>((size >> (8 * i)) & 0xff);
  frame += std::string(50, '\xff');
  return frame;
}

// Every way a patch fails gives back what it claimed before the whole
// archive is fetched: on a small disk, a frame that claims most of the free
// space and then fails leaves no "Game.rgssad.new", even when the whole
// archive's download fails after it. With the game line's size, such a
// frame claims nothing at all and the whole archive fits.
TEST_F(GameUpdateTest, AFailedPatchGivesBackWhatItClaimed) {
  const std::string installed(100 * 1024, 'i');
  const std::string next(100 * 1024, 'n');
  struct Case {
    std::string name;
    Reply whole;
    std::optional<std::uint64_t> size;
    std::string error;  // empty: installed
    std::string cause;  // why the patch was not usable
  };
  const Case cases[] = {
      {"the whole archive then fails too", reply(404), std::nullopt, "download failed: 404 Not Found",
       "does not decode against the installed archive"},
      {"the whole archive then fits", reply(200, next), std::nullopt, "",
       "does not decode against the installed archive"},
      {"a size on the game line", reply(200, next), next.size(), "",
       "the patched archive would be 716800 bytes, not the manifest's 102400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string contents = dir / "Virelune.app/Contents";
    const std::string root = contents + "/Game";
    ASSERT_TRUE(makeDirs(root, 0755));
    const GamePaths paths{root,
                          root + "/Game.rgssad.new",
                          root + "/Game.rgssad",
                          contents,
                          contents + "/Backup",
                          contents + "/Backup/Game.rgssad.bak",
                          root + "/Game.rgssad.patch",
                          root + "/Game.index",
                          contents + "/Backup/Game.index",
                          {}};
    const std::string wholeURL = serve(c.whole);
    const std::string patchURL = serve(reply(200, claimingFrame(700 * 1024)));
    const std::string report = dir / "report";
    const Result<int> status = testing::onSmallDisk(root, "size=1m", [&] {
      testing::writeFile(paths.archive, installed);
      struct statvfs before {};
      if (::statvfs(root.c_str(), &before) != 0) return 3;
      Result<void> updated;
      const std::string console = testing::captureStdout([&] {
        updated = updateGame(paths, wholeURL, {}, PatchOffer{patchURL, {}, std::nullopt}, c.size);
      });
      testing::writeFile(report, updated ? "" : updated.error().message);
      testing::writeFile(report + ".console", console);
      if (entryType(paths.patch)) return 4;
      if (!updated && entryType(paths.download)) return 5;
      const std::string now = testing::readFile(paths.archive);
      if (now != (updated ? next : installed)) return 6;
      return 0;
    });
    ASSERT_TRUE(status) << status.error().message;
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == testing::cannotMountSmallDisk) {
      GTEST_SKIP() << "no small tmpfs can be mounted here (needs the right to make a mount namespace)";
    }
    ASSERT_TRUE(WIFEXITED(*status)) << "the update was killed";
    EXPECT_EQ(testing::readFile(report), c.error);
    EXPECT_NE(testing::readFile(report + ".console").find("Patch not usable (" + c.cause + ")"), std::string::npos)
        << testing::printable(testing::readFile(report + ".console"));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << "4: the patch stayed, 5: Game.rgssad.new stayed, 6: the archive is wrong";
  }
}

}  // namespace
}  // namespace virelune
