#include "launcher/install_layout.h"

#include <cstdlib>

#include "base/file_system.h"
#include "base/paths.h"

namespace virelune {

InstallLayout layoutAt(std::string_view appSupportRoot) {
  InstallLayout at;
  at.appSupportRoot = cleanPath(appSupportRoot);
  const std::string_view root = at.appSupportRoot;
  at.versionRecord = joinPath({root, "versions.txt"});
  at.manifestFloor = joinPath({root, "manifest-timestamp.txt"});
  at.gameApp = joinPath({root, bundleName});
  const std::string contents = joinPath({at.gameApp, "Contents"});
  at.gameRoot = joinPath({contents, "Game"});
  // The bundle's own backups: the audio folder and the data archive that
  // the last updates replaced. They move with the bundle.
  const std::string contentsBackup = joinPath({contents, "Backup"});
  // The whole bundle that the last setup update replaced.
  const std::string backupRoot = joinPath({root, "Backup"});

  at.setup.appSupportRoot = at.appSupportRoot;
  at.setup.download = joinPath({root, "setup.tmp.zip"});
  at.setup.scratch = joinPath({root, "_setup_unpack"});
  at.setup.bundle = at.gameApp;
  at.setup.bundleContents = contents;
  at.setup.programs = joinPath({at.gameApp, bundleProgramsFolder});
  at.setup.gameRoot = at.gameRoot;
  at.setup.backupRoot = backupRoot;
  at.setup.bundleBackup = joinPath({backupRoot, bundleName});
  // Each kept index sits beside its copy and moves with it.
  at.setup.index = joinPath({root, "setup.index"});
  at.setup.backupIndex = joinPath({backupRoot, "setup.index"});

  at.audio.gameRoot = at.gameRoot;
  at.audio.download = joinPath({at.gameRoot, "audio.tmp.zip"});
  at.audio.audio = joinPath({at.gameRoot, "Audio"});
  at.audio.bundleContents = contents;
  at.audio.backupRoot = contentsBackup;
  at.audio.backup = joinPath({contentsBackup, "Audio"});
  at.audio.index = joinPath({at.gameRoot, "Audio.index"});
  at.audio.backupIndex = joinPath({contentsBackup, "Audio.index"});
  // Stands for the game root while a new audio folder is built entry by
  // entry beside the installed one.
  at.audio.staging = joinPath({at.gameRoot, "_audio_unpack"});
  // The bundle that a setup update of this run moved to the backup holds
  // the audio and data the new bundle may take from.
  const std::string previousGameRoot = joinPath({at.setup.bundleBackup, "Contents", "Game"});
  at.audio.previousGameRoot = previousGameRoot;
  at.audio.previousIndex = joinPath({previousGameRoot, "Audio.index"});

  at.game.gameRoot = at.gameRoot;
  at.game.download = joinPath({at.gameRoot, "Game.rgssad.new"});
  at.game.archive = joinPath({at.gameRoot, "Game.rgssad"});
  at.game.bundleContents = contents;
  at.game.backupRoot = contentsBackup;
  at.game.backup = joinPath({contentsBackup, "Game.rgssad.bak"});
  at.game.patch = joinPath({at.gameRoot, "Game.rgssad.patch"});
  at.game.index = joinPath({at.gameRoot, "Game.index"});
  at.game.backupIndex = joinPath({contentsBackup, "Game.index"});
  at.game.previousArchive = joinPath({previousGameRoot, "Game.rgssad"});
  return at;
}

Result<InstallLayout> homeLayout() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail("$HOME is not defined");
  return layoutAt(joinPath({std::string(home) + "/Library/Application Support", "Virelune"}));
}

bool gameInstalled(const InstallLayout& layout) { return exists(layout.gameApp); }

}  // namespace virelune
