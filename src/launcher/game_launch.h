#pragma once
// Starting the installed game through the system's `open` command.

#include <string_view>

#include "base/error.h"
#include "launcher/install_layout.h"

namespace virelune {

// Starts the system's `open` command on the bundle of `layout`,
// with standard input and output on /dev/null, and returns as soon as it has
// started; the game is never waited for. `open` is the first executable of
// that name in PATH's folders; one found through a relative folder is
// refused. Fails with "game app not installed: <bundle>" when the bundle is
// absent, with an error naming the command when no usable `open` is on PATH,
// or with the system's reason when the start itself fails.
Result<void> launchGame(const InstallLayout& layout);

}  // namespace virelune
