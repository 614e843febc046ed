#pragma once
// Replaces the game's data archive "Game.rgssad".

#include <string_view>

#include "base/error.h"

namespace virelune {

// Downloads the data archive at `url` to "Game.rgssad.new" in the game root
// `root`, moves the installed "Game.rgssad" to the bundle's
// "Backup/Game.rgssad.bak" and renames the download into place, so the
// installed name never holds a partial file. `ver` is not read: the caller
// records it on success.
// With a `pin`, the download must have that SHA-256 (see downloadFile); a
// mismatch fails as a failed download does, before anything is unpacked,
// moved or renamed.
// Success means the new archive is on the disk: the download is flushed
// (with a barrier through the drive's cache) before the rename that gives it
// the installed name, and the folders whose entries changed after it. A
// failed flush fails the update with "fsync <path>: <reason>".
Result<void> updateGame(std::string_view root, std::string_view url, std::string_view ver, std::string_view pin = {});

}  // namespace virelune
