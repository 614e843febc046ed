#pragma once
// Where the launcher keeps the game, and how it starts it.
//
// Below the player's application-support folder ($HOME/Library/Application
// Support) the launcher owns one folder, the support root "Virelune"; the game
// is the application bundle "Virelune.app" in it, and the bundle's
// "Contents/Game" folder (the game root) holds the audio folder and the data
// archive. Every path of that layout is derived here from HOME.

#include <string>
#include <string_view>

#include "base/error.h"

namespace virelune {

struct InstallDirs {
  std::string appSupportRoot;
  std::string gameRoot;
};

// The support root and the game root, from HOME taken as it is (neither
// trimmed nor required to be absolute). Fails with "$HOME is not defined"
// when HOME is unset or empty. Looks at nothing on disk.
Result<InstallDirs> installDirs();

// The application bundle below a support root.
std::string gameAppPath(std::string_view appSupportRoot);

// True when the bundle is present: anything that a status query reaches,
// following links, counts.
bool gameInstalled(std::string_view appSupportRoot);

// Starts the system's `open` command on the bundle, with standard input and
// output on /dev/null, and returns as soon as it has started; the game is
// never waited for. Fails with "game app not installed: <bundle>" when the
// bundle is absent, with an error naming the command when no usable `open`
// is on PATH, or with the system's reason when the start itself fails.
Result<void> launchGame(std::string_view appSupportRoot);

}  // namespace virelune
