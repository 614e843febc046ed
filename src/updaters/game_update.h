#pragma once
// Replaces the game's data archive "Game.rgssad".

#include <string>
#include <string_view>

#include "base/error.h"

namespace virelune {

// Where a game archive update reads and writes (the install layout names
// them).
struct GamePaths {
  std::string gameRoot;        // holds the archive and its download
  std::string download;        // "Game.rgssad.new"
  std::string archive;         // the installed "Game.rgssad"
  std::string bundleContents;  // the bundle's "Contents", which holds the backups
  std::string backupRoot;      // the bundle's "Contents/Backup"
  std::string backup;          // "Contents/Backup/Game.rgssad.bak", the archive before the last update
};

// Downloads the data archive at `url` to `paths.download`, moves the
// installed archive to `paths.backup` and renames the download into place,
// so the installed name never holds a partial file.
// With a `pin`, the download must have that SHA-256 (see downloadFile); a
// mismatch fails as a failed download does, before anything is unpacked,
// moved or renamed.
// Success means the new archive is on the disk: the download is flushed
// (with a barrier through the drive's cache) before the rename that gives it
// the installed name, and the folders whose entries changed after it. A
// failed flush fails the update with "fsync <path>: <reason>".
Result<void> updateGame(const GamePaths& paths, std::string_view url, std::string_view pin = {});

}  // namespace virelune
