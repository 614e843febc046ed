#pragma once
// Replaces the game's audio folder from the audio archive.

#include <string_view>

#include "base/error.h"

namespace virelune {

// Downloads the audio archive at `url` to "audio.tmp.zip" in the game root
// `root`, moves the installed "Audio" folder to the bundle's "Backup/Audio"
// (dropping the previous backup), and extracts the archive into the game root.
// `ver` is not read: the caller records it on success. The downloaded archive
// is deleted on every return after a successful download.
// With a `pin`, the download must have that SHA-256 (see downloadFile); a
// mismatch fails as a failed download does, before anything is unpacked,
// moved or renamed.
// Success means the new audio is on the disk: the extraction flushes every
// file and folder it writes, then the folders whose entries changed are
// flushed, the game root last with a barrier through the drive's cache. A
// failed flush fails the update with "fsync <path>: <reason>".
Result<void> updateAudio(std::string_view root, std::string_view url, std::string_view ver, std::string_view pin = {});

}  // namespace virelune
