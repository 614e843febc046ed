#include "updaters/disk_links.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "support/file_tree.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"
#include "transfer/zip/unzip.h"
#include "updaters/audio_update.h"
#include "updaters/setup_update.h"

namespace virelune {
namespace {

using testing::linkItem;
using testing::makeTree;
using testing::TempDir;
using testing::ZipItem;

// A chain of `count` links in "game.app/Contents", each to the next, the
// last to a file: judging the first passes through `count` links.
std::vector<std::string> linkChain(int count) {
  const auto linkName = [](int i) {
    std::string name = "l";
    name += std::to_string(100 + i);
    return name;
  };
  std::vector<std::string> tree = {"game.app/Contents/end=x"};
  for (int i = 0; i < count; ++i) {
    std::string entry = "game.app/Contents/";
    entry += linkName(i);
    entry += "->";
    entry += i + 1 == count ? std::string("end") : linkName(i + 1);
    tree.push_back(std::move(entry));
  }
  return tree;
}

// The links of a bundle as they stand on a case-sensitive disk, some of them
// made there and not by any archive: the disk check follows what the disk
// holds, not what an archive's names say.
TEST(DiskLinksTest, BundleLinksAreResolvedOnTheDisk) {
  struct Case {
    std::string name;
    std::vector<std::string> tree;  // below the destination; the bundle is "game.app"
    std::string error;              // empty: every link stays inside
  };
  const std::vector<std::string> framework = {
      "game.app/Contents/Frameworks/F.framework/Versions/A/F=bin",
      "game.app/Contents/Frameworks/F.framework/Versions/Current->A",
      "game.app/Contents/Frameworks/F.framework/F->Versions/Current/F",
      "game.app/Contents/Resources/lib->../Frameworks/F.framework/F",
  };
  const std::vector<Case> cases = {
      {"a framework's links lead inside through one another", framework, ""},
      {"a dangling link inside", {"game.app/Contents/gone->missing"}, ""},
      {"a missing name ends the walk before it climbs", {"game.app/Contents/l->missing/../../../.."}, ""},
      {"a link to a file, then below it", {"game.app/Contents/f=x", "game.app/Contents/l->f/../../.."}, ""},
      {"a link climbs out through a link made on the disk",
       {"game.app/Contents/Sub/up->..", "game.app/Contents/x->Sub/up/../.."},
       "zip contains invalid link: game.app/Contents/x -> Sub/up/../.."},
      {"a link lands on the bundle through a link made on the disk",
       {"game.app/Contents/Sub/up->..", "game.app/Contents/x->Sub/up/.."},
       "zip contains invalid link: game.app/Contents/x -> Sub/up/.."},
      {"a link onto the bundle",
       {"game.app/Contents/Game->.."},
       "zip contains invalid link: game.app/Contents/Game -> .."},
      {"a link out and back in",
       {"game.app/Contents/Game->../../game.app/Contents"},
       "zip contains invalid link: game.app/Contents/Game -> ../../game.app/Contents"},
      {"an absolute link", {"game.app/Contents/etc->/etc"}, "zip contains invalid link: game.app/Contents/etc -> /etc"},
      {"two links in a loop",
       {"game.app/Contents/a->b", "game.app/Contents/b->a"},
       "zip contains invalid link: game.app/Contents/a -> b"},
      {"as many links as a lookup may pass", linkChain(maxLinkHops), ""},
      {"one link too many", linkChain(maxLinkHops + 1), "zip contains invalid link: game.app/Contents/l100 -> l101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    makeTree(dir.path(), c.tree);
    const Result<void> checked = checkTreeLinksOnDisk(dir / "game.app", dir.path(), {});
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      EXPECT_FALSE(checked) << "every link stays inside";
      if (!checked) {
        EXPECT_EQ(checked.error().message, c.error);
      }
    }
  }
}

// A case-insensitive file system with links, mounted in a temporary folder
// for the test: an NTFS image through lowntfs-3g with ignore_case, which
// folds names the way macOS's default file system does for the names used
// here (it shows them in lower case). Absent when the tools are not there or
// the machine does not let a test mount (no FUSE).
class FoldingMount {
 public:
  static constexpr const char* format = "/usr/sbin/mkntfs";
  static constexpr const char* driver = "/usr/bin/lowntfs-3g";
  static constexpr const char* unmount = "/usr/bin/umount";

  // The mounted folder, or why there is none.
  std::optional<std::string> mount(std::string& why) {
    for (const char* tool : {format, driver, unmount}) {
      if (::access(tool, X_OK) != 0) {
        why = std::string("no ") + tool + " here (the ntfs-3g package)";
        return std::nullopt;
      }
    }
    const std::string image = dir_ / "disk.img";
    const std::string log = dir_ / "tool.log";
    try {
      testing::writeFile(image, "");
      if (::truncate(image.c_str(), 16 << 20) != 0) throw std::runtime_error("truncate failed");
      testing::runTool(format, {"-F", "-f", "-q", image}, log);
      makeTree(dir_.path(), {"mnt/"});
      testing::runTool(driver, {"-o", "ignore_case", image, dir_ / "mnt"}, log);
    } catch (const std::exception& e) {
      why = std::string("no case-insensitive file system can be mounted here: ") + e.what();
      return std::nullopt;
    }
    mounted_ = true;
    return dir_ / "mnt";
  }

  ~FoldingMount() {
    if (!mounted_) return;
    try {
      testing::runTool(unmount, {dir_ / "mnt"}, dir_ / "umount.log");
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

// Each test on a case-insensitive file system of its own, or skipped.
class FoldedNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    mounted_ = folding_.mount(why);
    if (!mounted_) GTEST_SKIP() << why;
    disk = *mounted_;
  }

  std::string disk;

 private:
  FoldingMount folding_;
  std::optional<std::string> mounted_;
};

// Setup archives whose links leave the bundle only where the file system
// folds names: the plan, which compares names byte for byte, lets each of
// them through, and the disk refuses them.
TEST_F(FoldedNamesTest, SetupLinksAreJudgedOnTheDisk) {
  struct Case {
    std::string name;
    std::vector<ZipItem> items;
    std::string error;  // empty: the bundle is found and kept
  };
  const std::vector<Case> setup = {
      {"links in other cases that stay inside",
       {{"game.app/Contents/Frameworks/F.framework/Versions/A/F", "bin"},
        linkItem("GAME.APP/Contents/Frameworks/F.framework/Versions/Current", "A"),
        linkItem("game.app/Contents/Frameworks/F.framework/F", "VERSIONS/CURRENT/F")},
       ""},
      {"a second spelling of the bundle holds a link out of it",
       {{"game.app/Contents/MacOS/game", "exe"}, linkItem("GAME.APP/Contents/Game", "../../other")},
       "zip contains invalid link: GAME.APP/Contents/Game -> ../../other"},
      {"a target climbs out through a link named in another case",
       {{"game.app/Contents/MacOS/game", "exe"},
        linkItem("game.app/Contents/Resources/up", ".."),
        linkItem("game.app/Contents/Resources/deep/x", "../UP/../..")},
       "zip contains invalid link: game.app/Contents/Resources/deep/x -> ../UP/../.."},
      {"a target lands on the bundle through a link named in another case",
       {{"game.app/Contents/MacOS/game", "exe"},
        linkItem("game.app/Contents/Sub/up", ".."),
        linkItem("game.app/Contents/x", "SUB/UP/..")},
       "zip contains invalid link: game.app/Contents/x -> SUB/UP/.."},
  };
  for (const Case& c : setup) {
    SCOPED_TRACE(c.name);
    const std::string zip = disk + "/setup.zip";
    testing::writeZip(zip, c.items);
    const UnpackedSetup unpacked = unpackSetup(zip, disk + "/_setup_unpack", "game.app");
    EXPECT_TRUE(unpacked.extracted);
    if (c.error.empty()) {
      EXPECT_TRUE(unpacked.bundle) << unpacked.bundle.error().message;
    } else {
      EXPECT_FALSE(unpacked.bundle) << "the bundle is kept";
      if (!unpacked.bundle) {
        EXPECT_EQ(unpacked.bundle.error().message, c.error);
      }
    }
    EXPECT_TRUE(removeTree(disk + "/_setup_unpack"));
  }
}

// The audio archive unpacks into the game root, where its links must stay:
// one climbs out through a link named in another case.
TEST_F(FoldedNamesTest, AudioLinksAreJudgedOnTheDisk) {
  const std::string gameRoot = disk + "/Game";
  makeTree(gameRoot, {"Game.rgssad=g"});
  const std::string zip = disk + "/audio.zip";
  testing::writeZip(zip, {{"Audio/a.ogg", "a"},
                          linkItem("Audio/music/up", ".."),
                          linkItem("Audio/x", "MUSIC/UP/../.."),
                          linkItem("Audio/y", "MUSIC/UP/a.ogg")});
  const Result<void> unpacked = unpackAudio(zip, gameRoot);
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error().message, "zip contains invalid link: Audio/x -> MUSIC/UP/../..");
  for (const std::string link : {"Audio/music/up", "Audio/x", "Audio/y"}) {
    EXPECT_FALSE(entryType(gameRoot + "/" + link)) << link << " stays";
  }
  EXPECT_TRUE(entryType(gameRoot + "/Audio/a.ogg"));

  // The same links without the one that leads out stay.
  const std::string kept = disk + "/kept";
  testing::writeZip(zip,
                    {{"Audio/a.ogg", "a"}, linkItem("Audio/music/up", ".."), linkItem("Audio/y", "MUSIC/UP/a.ogg")});
  EXPECT_TRUE(unpackAudio(zip, kept));
  EXPECT_EQ(testing::linkTarget(kept + "/Audio/y"), "MUSIC/UP/a.ogg");
}

// A link is never made through another one, even where the plan saw two
// names: "DIR/l" would be made in "real", through the link "dir".
TEST_F(FoldedNamesTest, NoLinkIsMadeThroughAFoldedName) {
  const std::string through = disk + "/through";
  const std::string zip = disk + "/through.zip";
  testing::writeZip(zip, {{"real/keep", "k"}, linkItem("dir", "real"), linkItem("DIR/l", "keep")});
  const Result<ExtractedArchive> refused = extractArchive(zip, through);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "zip contains invalid path: DIR/l");
  EXPECT_FALSE(entryType(through + "/real/l")) << "a link was made through another";
}

}  // namespace
}  // namespace virelune
