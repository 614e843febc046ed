#pragma once
// Replaces the game's audio folder from the audio archive.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel_flag.h"
#include "base/error.h"
#include "base/flush_sink.h"
#include "base/install_transaction.h"
#include "transfer/zip/unzip.h"
#include "updaters/step_options.h"

namespace virelune {

// Where an audio update reads and writes (the install layout names them).
struct AudioPaths {
  std::string gameRoot;        // where the archive is extracted
  std::string download;        // "audio.tmp.zip" in the game root
  std::string audio;           // the installed "Audio" folder
  std::string bundleContents;  // the bundle's "Contents", which holds the backups
  std::string backupRoot;      // the bundle's "Contents/Backup"
  std::string backup;          // "Contents/Backup/Audio", the audio before the last update
  std::string index;           // "Contents/Game/Audio.index", the kept index of the installed audio
  std::string backupIndex;     // "Contents/Backup/Audio.index", the kept index of the backup
  std::string staging;         // "Contents/Game/_audio_unpack", standing for the game root while audio is staged
  // The game root of the bundle that a setup update of this run moved to
  // the backup, and the kept index of its audio.
  std::string previousGameRoot;
  std::string previousIndex;
};

// Extracts the audio archive at `zipPath` into `gameRoot` (unzip's rules and
// `durability`), then judges the archive's links on the disk
// (checkPlannedLinksOnDisk): one that leads out of the game root there,
// through names the file system folds into one or through a link that stood
// there before, fails with "zip contains invalid link: <name> -> <target>",
// and the archive's links are removed. The audio update installs with it,
// and the feed check tries an audio archive with it. A raised `cancel` stops
// it with "interrupted". With `install` (the audio update's) the extraction
// goes through it and the tree is on the disk when this returns; without
// (the feed check, which only looks), nothing is flushed. With `extracted`,
// what the extraction wrote is put there on success.
Result<void> unpackAudio(std::string_view zipPath, std::string_view gameRoot, const CancelFlag* cancel = nullptr,
                         InstallTransaction* install = nullptr, ExtractedArchive* extracted = nullptr);

// Downloads the audio archive at `url` to `paths.download`, moves the
// installed audio folder to `paths.backup` (dropping the previous backup),
// and extracts the archive into the game root with unpackAudio. The
// downloaded archive is deleted on every return after a successful download.
// The kept index goes with its copy: "Audio.index" moves to the backup's
// "Contents/Backup/Audio.index" when the installed audio moves there (any
// index there before goes with the backup it described), and the new
// audio's kept index (audioKeptIndex) is written durably at `paths.index`
// before the folders are flushed, once the game root passes the check
// against it; one it fails is not kept.
// With a `pin`, the download must have that SHA-256 (see downloadFile); a
// mismatch fails as a failed download does, before anything is unpacked,
// moved or renamed.
// Success means the new audio is on the disk: the extraction flushes every
// file and folder it writes, then the folders whose entries changed are
// flushed, the game root last with a barrier through the drive's cache. A
// failed flush fails the update with "fsync <path>: <reason>".
// With a `size`, the download is bounded by it (see downloadFile). The
// download is the component's (downloadComponent): `version` with `url`,
// `pin` and `size` names the manifest line whose partial download a later
// start may resume.
// The flushes and the barrier go to `flushes` (the disk's own when null).
Result<void> updateAudio(const AudioPaths& paths, std::string_view url, std::string_view pin = {},
                         std::optional<std::uint64_t> size = std::nullopt, FlushSink* flushes = nullptr,
                         std::string_view version = {}, const StepOptions& options = {});

}  // namespace virelune
