// The backups of the three updaters: each keeps one generation, and each
// copes with a backup folder that is a link to another file system, where a
// rename into it fails.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "launcher/install_layout.h"
#include "support/file_tree.h"
#include "support/updater_fixture.h"
#include "updaters/audio_update.h"
#include "updaters/game_update.h"
#include "updaters/setup_update.h"

namespace virelune {
namespace {

using testing::listTree;
using testing::makeTree;
using testing::plus;
using testing::reply;
using testing::TempDir;

// One updater, and what its backups hold. Trees are below `top`, the
// folder of the layout that the updater's paths hang from: the support root
// for the setup update, the bundle's "Contents" folder for the audio and
// game updates.
struct UpdaterCase {
  std::string name;
  std::function<std::string(const InstallLayout& layout)> top;
  std::function<Result<void>(const InstallLayout& layout, const std::string& url)> update;

  // Successive updates from `installed`, version `v` serving `published(v)`,
  // leave `afterUpdates`: the backup from before the latest update only.
  std::vector<std::string> installed;
  std::vector<std::string> versions;
  std::function<std::string(const std::string& version)> published;
  std::string afterUpdates;

  // With "Backup" a link to a folder on another file system that holds
  // `elsewhere`, an update from `linkedInstalled` serving `linkedServed`
  // succeeds and leaves `linkedAfter` ("@" stands for the link's target) and
  // `elsewhereAfter` in the target, which `elsewhereWhy` explains.
  std::vector<std::string> linkedInstalled;
  std::vector<std::string> elsewhere;
  std::string linkedServed;
  std::string linkedAfter;
  std::string elsewhereAfter;
  std::string elsewhereWhy;
};

class BackupTest : public testing::UpdaterTest {
 protected:
  std::vector<UpdaterCase> updaters() {
    return {
        {
            .name = "setup",
            .top = [](const InstallLayout& layout) { return layout.appSupportRoot; },
            .update = [](const InstallLayout& layout,
                         const std::string& url) { return updateSetup(layout.setup, url); },
            // Each update that gets as far as finding the new bundle empties
            // the backup folder; the first finds none to back up.
            .installed = {},
            .versions = {"1", "2", "3"},
            .published =
                [this](const std::string& version) {
                  return zipBytes({{"Virelune.app/Contents/Info.plist", version}});
                },
            .afterUpdates = "Backup/ 755\n"
                            "Backup/Virelune.app/ 755\n"
                            "Backup/Virelune.app/Contents/ 755\n"
                            "Backup/Virelune.app/Contents/Game/ 755\n"
                            "Backup/Virelune.app/Contents/Info.plist 644 \"2\"\n"
                            "Virelune.app/ 755\n"
                            "Virelune.app/Contents/ 755\n"
                            "Virelune.app/Contents/Game/ 755\n"
                            "Virelune.app/Contents/Info.plist 644 \"3\"\n",
            // The backup folder is the update's own: the link is replaced by
            // a folder of the support root, into which the bundle moves.
            .linkedInstalled = {"Virelune.app/Contents/Info.plist=v1"},
            .elsewhere = {"Virelune.app/Contents/Info.plist=v0"},
            .linkedServed = zipBytes({{"Virelune.app/Contents/Info.plist", "v2"}}),
            .linkedAfter = "Backup/ 755\n"
                           "Backup/Virelune.app/ 755\n"
                           "Backup/Virelune.app/Contents/ 755\n"
                           "Backup/Virelune.app/Contents/Info.plist 644 \"v1\"\n"
                           "Virelune.app/ 755\n"
                           "Virelune.app/Contents/ 755\n"
                           "Virelune.app/Contents/Game/ 755\n"
                           "Virelune.app/Contents/Info.plist 644 \"v2\"\n",
            .elsewhereAfter = "Virelune.app/ 755\n"
                              "Virelune.app/Contents/ 755\n"
                              "Virelune.app/Contents/Info.plist 644 \"v0\"\n",
            .elsewhereWhy = "the link was removed as a link, its target left as it was",
        },
        {
            .name = "audio",
            .top = [](const InstallLayout& layout) { return layout.audio.bundleContents; },
            .update = [](const InstallLayout& layout,
                         const std::string& url) { return updateAudio(layout.audio, url); },
            .installed = {"Game/Audio/track.ogg=1"},
            .versions = {"2", "3"},
            .published =
                [this](const std::string& version) {
                  return zipBytes({{"Audio/track.ogg", version}});
                },
            .afterUpdates = "Backup/ 755\n"
                            "Backup/Audio/ 755\n"
                            "Backup/Audio/track.ogg 644 \"2\"\n"
                            "Game/ 755\n"
                            "Game/Audio/ 755\n"
                            "Game/Audio/track.ogg 644 \"3\"\n",
            // The installed audio cannot be renamed into the backup folder,
            // so it is discarded and the archive is extracted into a game
            // root without it.
            .linkedInstalled = {"Game/Audio/a.ogg=a1", "Game/Audio/only-old.ogg=o1"},
            .elsewhere = {},
            .linkedServed = zipBytes({{"Audio/", ""},
                                      {"Audio/a.ogg", "a2"},
                                      {"Audio/b.ogg", "b2", false},
                                      {"Audio/sfx/hit.ogg", "h2"},
                                      {"readme.txt", "r2"}}),
            .linkedAfter = "Backup -> @\n"
                           "Game/ 755\n"
                           "Game/Audio/ 755\n"
                           "Game/Audio/a.ogg 644 \"a2\"\n"
                           "Game/Audio/b.ogg 644 \"b2\"\n"
                           "Game/Audio/sfx/ 755\n"
                           "Game/Audio/sfx/hit.ogg 644 \"h2\"\n"
                           "Game/readme.txt 644 \"r2\"\n",
            .elsewhereAfter = "",
            .elsewhereWhy = "the emptied backup folder was removed before the move",
        },
        {
            .name = "game",
            .top = [](const InstallLayout& layout) { return layout.game.bundleContents; },
            .update = [](const InstallLayout& layout, const std::string& url) { return updateGame(layout.game, url); },
            .installed = {"Game/Game.rgssad=1"},
            .versions = {"2", "3"},
            .published = [](const std::string& version) { return version; },
            .afterUpdates = "Backup/ 755\n"
                            "Backup/Game.rgssad.bak 644 \"2\"\n"
                            "Game/ 755\n"
                            "Game/Game.rgssad 644 \"3\"\n",
            // The installed archive cannot be renamed into the backup
            // folder, and the download replaces it in place.
            .linkedInstalled = {"Game/Game.rgssad=g1"},
            .elsewhere = {"Game.rgssad.bak=g0"},
            .linkedServed = "g2",
            .linkedAfter = "Backup -> @\nGame/ 755\nGame/Game.rgssad 644 \"g2\"\n",
            .elsewhereAfter = "",
            .elsewhereWhy = "the older backup was removed, no new one made",
        },
    };
  }
};

TEST_F(BackupTest, BackupHoldsOneGeneration) {
  for (const UpdaterCase& c : updaters()) {
    SCOPED_TRACE(c.name);
    const InstallLayout layout = layoutAt(dir_ / c.name);
    const std::string top = c.top(layout);
    makeTree(top, plus({"./"}, c.installed));
    for (const std::string& version : c.versions) {
      const std::string url = serve(reply(200, c.published(version)));
      const Result<void> updated = quietly([&] { return c.update(layout, url); });
      ASSERT_TRUE(updated) << version << ": " << updated.error().message;
    }
    EXPECT_EQ(testing::withoutKeptIndexes(listTree(top)), c.afterUpdates);
  }
}

TEST_F(BackupTest, BackupFolderOnAnotherFileSystem) {
  for (const UpdaterCase& c : updaters()) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<TempDir> elsewhere = folderOnAnotherFileSystem();
    if (elsewhere == nullptr) GTEST_SKIP() << "no second file system for the backup folder";
    const TempDir& otherDevice = *elsewhere;
    makeTree(otherDevice.path(), c.elsewhere);
    const InstallLayout layout = layoutAt(dir_ / c.name);
    const std::string top = c.top(layout);
    makeTree(top, plus({"./", "Backup->" + otherDevice.path()}, c.linkedInstalled));
    const std::string url = serve(reply(200, c.linkedServed));
    const Result<void> updated = quietly([&] { return c.update(layout, url); });
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ(testing::withoutKeptIndexes(listTree(top)), at(c.linkedAfter, otherDevice.path()));
    EXPECT_EQ(testing::withoutKeptIndexes(listTree(otherDevice.path())), c.elsewhereAfter) << c.elsewhereWhy;
  }
}

}  // namespace
}  // namespace virelune
