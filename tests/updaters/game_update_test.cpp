#include "updaters/game_update.h"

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
    EXPECT_EQ(listTree(contents), c.after);
  }
}

}  // namespace
}  // namespace virelune
