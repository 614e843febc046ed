#pragma once
// Replaces the game's data archive "Game.rgssad".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/flush_sink.h"
#include "updaters/step_options.h"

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
  std::string patch;           // "Game.rgssad.patch", a downloaded patch while it is applied
  std::string index;           // "Game.index", the kept index of the installed archive
  std::string backupIndex;     // "Contents/Backup/Game.index", the kept index of the backup
  // The data archive of the bundle that a setup update of this run moved to
  // the backup.
  std::string previousArchive;
};

// A patch the manifest offers for the installed archive: a zstd frame made
// with --patch-from, at `url`, with its file's SHA-256 `pin` (empty: none).
struct PatchOffer {
  std::string url;
  std::string pin;
  std::optional<std::uint64_t> size;  // the patch file's length, none when none
};

// Downloads the data archive at `url` to `paths.download`, moves the
// installed archive to `paths.backup` and renames the download into place,
// so the installed name never holds a partial file.
// With a `pin`, the download must have that SHA-256 (see downloadFile); a
// mismatch fails as a failed download does, before anything is moved or
// renamed.
// Success means the new archive is on the disk: the download is flushed
// (with a barrier through the drive's cache) before the rename that gives it
// the installed name, and the folders whose entries changed after it. A
// failed flush fails the update with "fsync <path>: <reason>".
//
// With a `patch` and an installed archive, the new archive is first made
// from the patch: it is downloaded to `paths.patch` (with the progress line,
// checked against its own pin), then "Applying patch..." is printed and it
// is decoded against the installed archive into `paths.download` (applyPatch:
// the frame's checksum, and `pin` on the result), and removed. Whatever fails
// on that way prints "Patch not usable (<reason>); downloading the whole
// archive" on a line of its own, removes the patch, and the update goes on
// with the whole archive's download as without a patch. A patch can make an
// update cheaper, never make it fail where the whole download succeeds.
//
// With a `size` (the game line's length), the whole archive's download is
// bounded by it, and so is the patch's result: a frame that declares another
// size is not usable and claims nothing. Every failure on the patch's way
// removes both the patch and "Game.rgssad.new" before the whole archive is
// fetched, so a failed patch never keeps room on the disk.
//
// The kept index goes with its archive: "Game.index" moves to
// "Contents/Backup/Game.index" when the installed archive moves to the
// backup (any index there before goes with the backup it described), and
// the new archive's (one F line: its size, CRC-32 and SHA-256, the SHA-256
// taken from the download's or the patch's own hashing when a pin checked
// it) is written durably at `paths.index` before the folders are flushed,
// once the game root passes the check against it; one it fails is not kept.
//
// The flushes and the barrier go to `flushes` (the disk's own when null).
// The download is the component's (downloadComponent): `version` with
// `url`, `pin` and `size` names the manifest line whose partial download a
// later start may resume.
Result<void> updateGame(const GamePaths& paths, std::string_view url, std::string_view pin = {},
                        const std::optional<PatchOffer>& patch = std::nullopt,
                        std::optional<std::uint64_t> size = std::nullopt, FlushSink* flushes = nullptr,
                        std::string_view version = {}, const StepOptions& options = {});

}  // namespace virelune
