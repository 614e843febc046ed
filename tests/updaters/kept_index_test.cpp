// The kept indexes the three updates leave: what they say after a full
// install, how they follow their copies into the backups, when an index is
// not kept at all, and what reading one back accepts.

#include "updaters/kept_index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "launcher/install_layout.h"
#include "support/archive_image.h"
#include "support/file_tree.h"
#include "support/sha256_of.h"
#include "support/stdout_capture.h"
#include "support/updater_fixture.h"
#include "support/zstd_tool.h"
#include "transfer/zip/crc32.h"
#include "updaters/install_check.h"

namespace virelune {
namespace {

using testing::linkItem;
using testing::makeTree;
using testing::programItem;
using testing::readFile;
using testing::reply;
using testing::sha256Of;
using testing::writeFile;
using testing::ZipItem;

IndexEntry file(std::string_view path, std::string_view content, std::uint32_t mode = 0644) {
  return testing::indexedFile(path, content, mode);
}
IndexEntry link(std::string_view path, std::string_view target) { return testing::indexedLink(path, target); }
IndexEntry folder(std::string_view path) { return testing::indexedFolder(path); }

// The index as its text, or a mark for none, so that a failure shows both.
std::string shown(const std::optional<ArchiveIndex>& index) {
  return index ? formatIndex(*index) : std::string("(no index)\n");
}

class KeptIndexTest : public testing::UpdaterTest {
 protected:
  // A support root that exists, as the run makes it before any update.
  InstallLayout layout(const std::string& name = "support") const {
    const InstallLayout at = layoutAt(dir_ / name);
    EXPECT_TRUE(makeDirs(at.appSupportRoot, 0755));
    return at;
  }
};

// A full setup install: paths relative to the bundle, the program that the
// update makes executable at 755 like the one the archive marks, links with
// their targets, the last entry for a path winning, the folder entries that
// stand on the disk, and nothing of the game root or outside the bundle.
// The bundle passes the check against it.
TEST_F(KeptIndexTest, SetupIndexIsWhatTheBundleHoldsOnTheDisk) {
  const InstallLayout at = layout();
  const std::string zip = zipBytes({
      {"Virelune.app/", ""},
      {"Virelune.app/Contents/Info.plist", "old plist"},
      {"Virelune.app/Contents/MacOS/Virelune", "program"},  // no execute bit in the archive
      {"Virelune.app/Contents/Helpers/", ""},
      programItem("Virelune.app/Contents/Helpers/tool", "tool"),
      {"Virelune.app/Contents/Frameworks/F.framework/Versions/A/F", "framework"},
      linkItem("Virelune.app/Contents/Frameworks/F.framework/Versions/Current", "A"),
      linkItem("Virelune.app/Contents/Frameworks/F.framework/F", "Versions/Current/F"),
      {"Virelune.app/Contents/Empty/", ""},  // stands nowhere: nothing is below it
      {"Virelune.app/Contents/Game/Audio/x.ogg", "owned by the audio update"},
      {"Virelune.app/Contents/Info.plist", "new plist"},
      {"readme.txt", "outside the bundle"},
  });
  ASSERT_TRUE(quietly([&] { return updateSetup(at.setup, serve(reply(200, zip))); }));

  const ArchiveIndex expected{{
      link("Contents/Frameworks/F.framework/F", "Versions/Current/F"),
      file("Contents/Frameworks/F.framework/Versions/A/F", "framework"),
      link("Contents/Frameworks/F.framework/Versions/Current", "A"),
      folder("Contents/Helpers"),
      file("Contents/Helpers/tool", "tool", 0755),
      file("Contents/Info.plist", "new plist"),
      file("Contents/MacOS/Virelune", "program", 0755),
  }};
  const std::optional<ArchiveIndex> kept = readKeptIndex(at.setup.index);
  EXPECT_EQ(shown(kept), shown(expected));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(checkInstalled(at.setup.bundle, *kept).empty());
  EXPECT_FALSE(entryType(at.setup.backupIndex)) << "nothing was installed before: no backup, no index of one";
}

// A bundle staged entry by entry is kept by the same rules as an extracted
// one: below the bundle, without the game root, its programs at 755, the
// last line for a path winning, folders only where something lies below.
TEST(BundleKeptIndexTest, TheStagedTreeIsKeptByTheFullInstallsRules) {
  const ArchiveIndex staged{{
      folder("Virelune.app"),
      folder("Virelune.app/Contents/Resources"),
      file("Virelune.app/Contents/Resources/a.txt", "first"),
      file("Virelune.app/Contents/MacOS/Virelune", "program"),
      folder("Virelune.app/Contents/Empty"),
      link("Virelune.app/Contents/Game", "../Elsewhere"),
      file("Virelune.app/Contents/Game/Audio/x.ogg", "x"),
      file("notes.txt", "outside"),
      file("Virelune.app/Contents/Resources/a.txt", "second"),
  }};
  const ArchiveIndex expected{{
      file("Contents/MacOS/Virelune", "program", 0755),
      folder("Contents/Resources"),
      file("Contents/Resources/a.txt", "second"),
  }};
  EXPECT_EQ(shown(bundleKeptIndex(staged, "Virelune.app", "Contents/MacOS")), shown(expected));
  EXPECT_EQ(shown(bundleKeptIndex(ArchiveIndex{{file("Virelune.app/a\tb", "tab")}}, "Virelune.app", "Contents/MacOS")),
            shown(std::nullopt));
}

// A full audio install: paths relative to the game root as the archive
// names them, the last entry winning, links kept as links.
TEST_F(KeptIndexTest, AudioIndexIsWhatTheArchivePutInTheGameRoot) {
  const InstallLayout at = layout();
  ASSERT_TRUE(makeDirs(at.audio.gameRoot, 0755));
  const std::string zip = zipBytes({
      {"Audio/", ""},
      {"Audio/BGM/theme.ogg", "first theme"},
      {"Audio/SE/click.ogg", "click", false},
      linkItem("Audio/current.ogg", "BGM/theme.ogg"),
      {"Audio/BGM/theme.ogg", "second theme"},
  });
  ASSERT_TRUE(quietly([&] { return updateAudio(at.audio, serve(reply(200, zip))); }));

  const ArchiveIndex expected{{
      folder("Audio"),
      file("Audio/BGM/theme.ogg", "second theme"),
      file("Audio/SE/click.ogg", "click"),
      link("Audio/current.ogg", "BGM/theme.ogg"),
  }};
  EXPECT_EQ(shown(readKeptIndex(at.audio.index)), shown(expected));
}

// The data archive's index is one line, whichever way the archive came:
// downloaded whole with or without a pin, or made from a patch.
TEST_F(KeptIndexTest, GameIndexIsOneLineForTheArchive) {
  const std::string before = "the installed data archive, version one";
  const std::string after = "the installed data archive, version two, a little longer";
  struct Case {
    const char* name;
    bool pinned;
    bool patched;
  };
  for (const Case& c : {Case{"whole", false, false}, Case{"whole, pinned", true, false},
                        Case{"from a patch", false, true}, Case{"from a patch, pinned", true, true}}) {
    SCOPED_TRACE(c.name);
    const InstallLayout at = layoutAt(dir_ / c.name);
    makeTree(at.game.gameRoot, {"Game.rgssad=" + before});
    std::optional<PatchOffer> patch;
    if (c.patched) patch = PatchOffer{serve(reply(200, testing::zstdPatchOf(before, after))), "", std::nullopt};
    const std::string pin = c.pinned ? sha256Of(after) : "";
    Result<void> updated;
    (void)testing::captureStdout([&] { updated = updateGame(at.game, serve(reply(200, after)), pin, patch); });
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ(readFile(at.game.archive), after);
    EXPECT_EQ(shown(readKeptIndex(at.game.index)), shown(ArchiveIndex{{file("Game.rgssad", after)}}));
  }
}

// Each kept index follows its copy: after a second update the backup's
// index is the first one, the installed one the second. A copy an older
// launcher installed has no index: its first update gives the new copy
// one, and its backup none.
TEST_F(KeptIndexTest, EachIndexMovesWithItsCopyToTheBackup) {
  struct Component {
    const char* name;
    std::vector<std::string> olderInstall;  // below the support root, no index
    std::function<std::string(const std::string& version)> published;
    std::function<Result<void>(const InstallLayout&, const std::string& url)> update;
    std::function<ArchiveIndex(const std::string& version)> index;
    std::function<std::pair<std::string, std::string>(const InstallLayout&)> indexes;  // installed, backup
  };
  const auto bundleZip = [this](const std::string& v) {
    return zipBytes(
        {{"Virelune.app/Contents/Info.plist", "plist " + v}, {"Virelune.app/Contents/MacOS/Virelune", "program " + v}});
  };
  const auto audioZip = [this](const std::string& v) { return zipBytes({{"Audio/theme.ogg", "theme " + v}}); };
  const Component components[] = {
      {"setup",
       {"Virelune.app/Contents/Info.plist=plist 0"},
       bundleZip,
       [](const InstallLayout& at, const std::string& url) { return updateSetup(at.setup, url); },
       [](const std::string& v) {
         return ArchiveIndex{
             {file("Contents/Info.plist", "plist " + v), file("Contents/MacOS/Virelune", "program " + v, 0755)}};
       },
       [](const InstallLayout& at) {
         return std::pair{at.setup.index, at.setup.backupIndex};
       }},
      {"audio",
       {"Virelune.app/Contents/Game/Audio/theme.ogg=theme 0"},
       audioZip,
       [](const InstallLayout& at, const std::string& url) { return updateAudio(at.audio, url); },
       [](const std::string& v) { return ArchiveIndex{{file("Audio/theme.ogg", "theme " + v)}}; },
       [](const InstallLayout& at) {
         return std::pair{at.audio.index, at.audio.backupIndex};
       }},
      {"game",
       {"Virelune.app/Contents/Game/Game.rgssad=data 0"},
       [](const std::string& v) { return "data " + v; },
       [](const InstallLayout& at, const std::string& url) { return updateGame(at.game, url); },
       [](const std::string& v) { return ArchiveIndex{{file("Game.rgssad", "data " + v)}}; },
       [](const InstallLayout& at) {
         return std::pair{at.game.index, at.game.backupIndex};
       }},
  };
  for (const Component& c : components) {
    SCOPED_TRACE(c.name);
    const InstallLayout at = layoutAt(dir_ / c.name);
    makeTree(at.appSupportRoot, c.olderInstall);
    const auto [installed, backup] = c.indexes(at);

    ASSERT_TRUE(quietly([&] { return c.update(at, serve(reply(200, c.published("1")))); }));
    EXPECT_EQ(shown(readKeptIndex(installed)), shown(c.index("1")));
    EXPECT_EQ(shown(readKeptIndex(backup)), shown(std::nullopt)) << "the older launcher's copy had none";

    ASSERT_TRUE(quietly([&] { return c.update(at, serve(reply(200, c.published("2")))); }));
    EXPECT_EQ(shown(readKeptIndex(installed)), shown(c.index("2")));
    EXPECT_EQ(shown(readKeptIndex(backup)), shown(c.index("1"))) << "the first index went with its copy";
    EXPECT_FALSE(entryType(installed + ".tmp"));
  }
}

// When the bundle moves, the indexes inside it (the audio pack's and the
// data archive's, current and backup) move with it.
TEST_F(KeptIndexTest, TheGameIndexesMoveWithTheBundle) {
  const InstallLayout at = layout();
  makeTree(at.audio.gameRoot, {"Audio.index=audio's", "Game.index=game's"});
  makeTree(at.audio.backupRoot, {"Audio.index=old audio's", "Game.index=old game's"});
  const std::string zip = zipBytes({{"Virelune.app/Contents/Info.plist", "plist"}});
  ASSERT_TRUE(quietly([&] { return updateSetup(at.setup, serve(reply(200, zip))); }));
  const std::string moved = at.setup.bundleBackup + "/Contents";
  EXPECT_EQ(readFile(moved + "/Game/Audio.index"), "audio's");
  EXPECT_EQ(readFile(moved + "/Game/Game.index"), "game's");
  EXPECT_EQ(readFile(moved + "/Backup/Audio.index"), "old audio's");
  EXPECT_EQ(readFile(moved + "/Backup/Game.index"), "old game's");
  EXPECT_FALSE(entryType(at.audio.index)) << "the new bundle's game root has no audio yet";
}

// An index that the component fails right after its install is not kept,
// and none stands at its name: the next start takes the component as
// having none. Each row is a real extraction whose result on the disk is not
// what the archive says.
TEST_F(KeptIndexTest, AnIndexTheInstallFailsIsNotKept) {
  {
    SCOPED_TRACE("the bundle's programs folder is a link: the update's chmod lands on files the index holds at 644");
    const InstallLayout at = layout("programs");
    const std::string first = zipBytes({{"Virelune.app/Contents/MacOS/Virelune", "program"}});
    ASSERT_TRUE(quietly([&] { return updateSetup(at.setup, serve(reply(200, first))); }));
    ASSERT_TRUE(readKeptIndex(at.setup.index));
    const std::string linked = zipBytes({{"Virelune.app/Contents/Versions/A/MacOS/Virelune", "program"},
                                         linkItem("Virelune.app/Contents/MacOS", "Versions/A/MacOS")});
    ASSERT_TRUE(quietly([&] { return updateSetup(at.setup, serve(reply(200, linked))); }));
    struct stat program {};
    ASSERT_EQ(::stat((at.setup.bundle + "/Contents/Versions/A/MacOS/Virelune").c_str(), &program), 0);
    EXPECT_EQ(testing::permissionBits(program.st_mode), "755");
    EXPECT_FALSE(entryType(at.setup.index)) << "the failed index, and the one before it, are gone";
    EXPECT_TRUE(readKeptIndex(at.setup.backupIndex)) << "the first bundle's index went with it";
  }
  {
    SCOPED_TRACE("a link in the game root: the audio archive's file is written through it");
    const InstallLayout at = layout("through");
    makeTree(at.audio.gameRoot, {"notes.txt->Audio/../elsewhere.txt", "Audio.index=stale"});
    const std::string zip = zipBytes({{"Audio/theme.ogg", "theme"}, {"notes.txt", "notes"}});
    ASSERT_TRUE(quietly([&] { return updateAudio(at.audio, serve(reply(200, zip))); }));
    EXPECT_EQ(readFile(at.audio.gameRoot + "/elsewhere.txt"), "notes");
    EXPECT_FALSE(entryType(at.audio.index));
  }
  {
    SCOPED_TRACE("a name no index can hold: the install stands, without an index");
    const InstallLayout at = layout("control");
    ASSERT_TRUE(makeDirs(at.audio.gameRoot, 0755));
    const std::string zip = zipBytes({{"Audio/a\tb.ogg", "tab"}});
    ASSERT_TRUE(quietly([&] { return updateAudio(at.audio, serve(reply(200, zip))); }));
    EXPECT_EQ(readFile(at.audio.gameRoot + "/Audio/a\tb.ogg"), "tab");
    EXPECT_FALSE(entryType(at.audio.index));
  }
}

// What counts as a kept index when it is read back: only a plain file of
// the format, no larger than the format allows, whose paths stay below the
// component's root.
TEST_F(KeptIndexTest, ReadingBackTakesOnlyASoundIndexFile) {
  const std::string good = formatIndex(ArchiveIndex{{file("Audio/a.ogg", "a"), link("Audio/l", "a.ogg")}});
  const std::string root = dir_ / "read";
  ASSERT_TRUE(makeDirs(root, 0755));
  writeFile(root + "/good.index", good);
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> plant;
    bool read;
  };
  const auto text = [](std::string content) {
    return [content](const std::string& path) { writeFile(path, content); };
  };
  const auto withPath = [](std::string path) {
    return [path](const std::string& at) { writeFile(at, std::string(indexHeader) + "\nD\t" + path + "\n"); };
  };
  const Case cases[] = {
      {"the format", text(good), true},
      {"no line after the header", text(std::string(indexHeader) + "\n"), true},
      {"missing", [](const std::string&) {}, false},
      {"a link to a sound index",
       [&](const std::string& path) { ASSERT_EQ(::symlink((root + "/good.index").c_str(), path.c_str()), 0); }, false},
      {"a folder", [](const std::string& path) { ASSERT_TRUE(makeDirs(path, 0755)); }, false},
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, false},
      {"another header", text("virelune-index 2\n"), false},
      {"a damaged line", text(good + "F\t644\t1\n"), false},
      {"larger than an index may be", text(good + std::string(maxIndexBytes, '#')), false},
      {"a path above the root", withPath("../outside"), false},
      {"a path through the parent", withPath("Audio/../../outside"), false},
      {"a rooted path", withPath("/etc"), false},
      {"an uncleaned path", withPath("Audio//a.ogg"), false},
      {"the root itself", withPath("."), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root + "/" + c.name;
    c.plant(path);
    const std::optional<ArchiveIndex> index = readKeptIndex(path);
    EXPECT_EQ(index.has_value(), c.read);
  }
  EXPECT_EQ(shown(readKeptIndex(root + "/good.index")), good);
}

}  // namespace
}  // namespace virelune
