#include "launcher/install_layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace virelune {
namespace {

using testing::EnvGuard;
using testing::TempDir;
using testing::writeFile;

// ---- homeLayout ----------------------------------------------------------

TEST(InstallDirs, DerivedFromHomeAsItIs) {
  struct Case {
    const char* home;
    const char* supportRoot;
  };
  const Case cases[] = {
      {"/Users/player", "/Users/player/Library/Application Support/Virelune"},
      {"/Users/player/", "/Users/player/Library/Application Support/Virelune"},
      {"/Users/player//", "/Users/player/Library/Application Support/Virelune"},
      {"/", "/Library/Application Support/Virelune"},
      {"/a/b/..", "/a/Library/Application Support/Virelune"},
      // Relative folders stay relative to wherever the launcher runs.
      {"relative/home", "relative/home/Library/Application Support/Virelune"},
      {".", "Library/Application Support/Virelune"},
      // Not trimmed.
      {" /x ", " /x /Library/Application Support/Virelune"},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    env.set("HOME", c.home);
    Result<InstallLayout> dirs = homeLayout();
    ASSERT_TRUE(dirs) << c.home << ": " << dirs.error().message;
    EXPECT_EQ(dirs->appSupportRoot, c.supportRoot) << c.home;
    EXPECT_EQ(dirs->gameRoot, std::string(c.supportRoot) + "/Virelune.app/Contents/Game") << c.home;
  }
}

TEST(InstallDirs, MissingHomeIsAnError) {
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EnvGuard env;
    if (value) {
      env.set("HOME", *value);
    } else {
      env.unset("HOME");
    }
    Result<InstallLayout> dirs = homeLayout();
    ASSERT_FALSE(dirs) << (value ? "empty" : "unset");
    EXPECT_EQ(dirs.error().message, "$HOME is not defined");
  }
}

TEST(InstallDirs, CreatesNothing) {
  TempDir home;
  EnvGuard env;
  env.set("HOME", home.path());
  ASSERT_TRUE(homeLayout());
  Result<std::vector<DirEntry>> entries = listDir(home.path());
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
}

// ---- layoutAt ---------------------------------------------------------------

// Every path of the installation, in one place: what each updater is handed
// and what the run reads and writes, relative to the support root.
TEST(LayoutAt, NamesEveryPathBelowTheSupportRoot) {
  const std::string root = "/Users/player/Library/Application Support/Virelune";
  const InstallLayout at = layoutAt(root + "/");
  const std::pair<std::string, std::string> paths[] = {
      {at.appSupportRoot, ""},
      {at.versionRecord, "versions.txt"},
      {at.manifestFloor, "manifest-timestamp.txt"},
      {at.gameApp, "Virelune.app"},
      {at.gameRoot, "Virelune.app/Contents/Game"},
      {at.setup.appSupportRoot, ""},
      {at.setup.download, "setup.tmp.zip"},
      {at.setup.scratch, "_setup_unpack"},
      {at.setup.bundle, "Virelune.app"},
      {at.setup.bundleContents, "Virelune.app/Contents"},
      {at.setup.programs, "Virelune.app/Contents/MacOS"},
      {at.setup.gameRoot, "Virelune.app/Contents/Game"},
      {at.setup.backupRoot, "Backup"},
      {at.setup.bundleBackup, "Backup/Virelune.app"},
      {at.audio.gameRoot, "Virelune.app/Contents/Game"},
      {at.audio.download, "Virelune.app/Contents/Game/audio.tmp.zip"},
      {at.audio.audio, "Virelune.app/Contents/Game/Audio"},
      {at.audio.bundleContents, "Virelune.app/Contents"},
      {at.audio.backupRoot, "Virelune.app/Contents/Backup"},
      {at.audio.backup, "Virelune.app/Contents/Backup/Audio"},
      {at.game.gameRoot, "Virelune.app/Contents/Game"},
      {at.game.download, "Virelune.app/Contents/Game/Game.rgssad.new"},
      {at.game.archive, "Virelune.app/Contents/Game/Game.rgssad"},
      {at.game.bundleContents, "Virelune.app/Contents"},
      {at.game.backupRoot, "Virelune.app/Contents/Backup"},
      {at.game.backup, "Virelune.app/Contents/Backup/Game.rgssad.bak"},
      {at.game.patch, "Virelune.app/Contents/Game/Game.rgssad.patch"},
  };
  for (const auto& [path, relative] : paths) {
    EXPECT_EQ(path, relative.empty() ? root : root + "/" + relative);
  }
  // A relative support root stays relative.
  EXPECT_EQ(layoutAt("home/Virelune").game.backup, "home/Virelune/Virelune.app/Contents/Backup/Game.rgssad.bak");
}

// ---- gameInstalled --------------------------------------------------------

TEST(GameInstalled, AnythingReachableCounts) {
  struct Case {
    const char* name;
    std::function<void(const std::string& bundle, const TempDir& dir)> make;
    bool want;
  };
  const Case cases[] = {
      {"folder", [](const std::string& b, const TempDir&) { ::mkdir(b.c_str(), 0755); }, true},
      {"plain file", [](const std::string& b, const TempDir&) { writeFile(b, ""); }, true},
      {"link to folder",
       [](const std::string& b, const TempDir& d) {
         ::mkdir((d / "elsewhere").c_str(), 0755);
         (void)::symlink((d / "elsewhere").c_str(), b.c_str());
       },
       true},
      {"dangling link",
       [](const std::string& b, const TempDir& d) { (void)::symlink((d / "gone").c_str(), b.c_str()); }, false},
      {"missing", [](const std::string&, const TempDir&) {}, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string root = dir / "Virelune";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    c.make(root + "/Virelune.app", dir);
    EXPECT_EQ(gameInstalled(layoutAt(root)), c.want) << c.name;
  }
  TempDir dir;
  EXPECT_FALSE(gameInstalled(layoutAt(dir / "no-support-root")));
}

}  // namespace
}  // namespace virelune
