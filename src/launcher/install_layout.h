#pragma once
// Every path of the installation, named once.
//
// Below the player's application-support folder ($HOME/Library/Application
// Support) the launcher owns one folder, the support root "Virelune"; the game
// is the application bundle "Virelune.app" in it, and the bundle's
// "Contents/Game" folder (the game root) holds the audio folder and the data
// archive. Each updater gets the paths it works on from here and derives none
// of its own, and the feed check lays out its scratch folders the same way,
// so that a name changed here is changed everywhere. Nothing here looks at
// the disk.

#include <string>
#include <string_view>

#include "base/error.h"
#include "updaters/audio_update.h"
#include "updaters/game_update.h"
#include "updaters/setup_update.h"

namespace virelune {

struct InstallLayout {
  std::string appSupportRoot;  // the support root
  std::string versionRecord;   // "versions.txt"
  std::string manifestFloor;   // "manifest-timestamp.txt", kept with feed keys only
  std::string gameApp;         // "Virelune.app", the installed bundle
  std::string gameRoot;        // "Virelune.app/Contents/Game"
  SetupPaths setup;            // "setup.tmp.zip", "_setup_unpack", "Backup/Virelune.app", "setup.index", ...
  AudioPaths audio;            // "Audio", "audio.tmp.zip", "Contents/Backup/Audio", "Audio.index", ...
  GamePaths game;              // "Game.rgssad", "Game.rgssad.new", "Game.rgssad.patch", "Game.index", ...
};

// The folder name of the bundle: what a setup archive must hold, and what
// stands in the support root once it is installed.
inline constexpr std::string_view bundleName = "Virelune.app";
// Inside any bundle, the folder of its programs, made executable by a setup
// update.
inline constexpr std::string_view bundleProgramsFolder = "Contents/MacOS";

// The whole layout below `appSupportRoot`, each path joined and cleaned.
InstallLayout layoutAt(std::string_view appSupportRoot);

// The layout below the support root of HOME taken as it is (neither trimmed
// nor required to be absolute); nothing is created. Fails with "$HOME is not
// defined" when HOME is unset or empty.
Result<InstallLayout> homeLayout();

// True when the bundle of `layout` is present: anything that a status query
// reaches, following links, counts.
bool gameInstalled(const InstallLayout& layout);

}  // namespace virelune
