#pragma once
// Installs or replaces the application bundle from the setup archive.

#include <string_view>

#include "base/error.h"

namespace virelune {

// The application bundle's folder name: what the setup archive must hold, and
// what stands in the support root once it is installed.
inline constexpr std::string_view bundleName = "Virelune.app";

// Downloads the setup archive at `url` to "setup.tmp.zip" in the support root,
// extracts it into the scratch folder "_setup_unpack", finds "Virelune.app" in
// it, moves the installed bundle (if any) to "Backup/Virelune.app", renames the
// new bundle into place, makes the files of its "Contents/MacOS" executable,
// makes sure it has a game root and removes the scratch folder. `ver` is not
// read: the caller records it on success. The downloaded archive is deleted on
// every return after a successful download.
// With a `pin`, the download must have that SHA-256 (see downloadFile); a
// mismatch fails as a failed download does, before anything is unpacked,
// moved or renamed.
Result<void> updateSetup(std::string_view appSupportRoot, std::string_view url, std::string_view ver,
                         std::string_view pin = {});

}  // namespace virelune
