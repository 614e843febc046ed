#pragma once
// Installs or replaces the application bundle from the setup archive.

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

// Where a setup update reads and writes (the install layout names them).
struct SetupPaths {
  std::string appSupportRoot;  // holds the bundle's name
  std::string download;        // "setup.tmp.zip"
  std::string scratch;         // "_setup_unpack", where the archive is unpacked
  std::string bundle;          // the installed bundle; its last name is what the archive must hold
  std::string bundleContents;  // the bundle's "Contents"
  std::string programs;        // the bundle's "Contents/MacOS"
  std::string gameRoot;        // the bundle's "Contents/Game"
  std::string backupRoot;      // "Backup"
  std::string bundleBackup;    // "Backup/<bundle>", the bundle before the last update
  std::string index;           // "setup.index", the kept index of the installed bundle
  std::string backupIndex;     // "Backup/setup.index", the kept index of the bundle's backup
};

// What unpacking a setup archive gave: the steps the setup update takes
// before it touches anything installed.
struct UnpackedSetup {
  // The archive was extracted whole into the scratch folder.
  bool extracted = false;
  // The bundle found in what was extracted, or why there is none: the failure
  // of emptying the scratch folder, of the extraction or of the search, or a
  // link of the bundle that leads out of it.
  Result<std::string> bundle;
  // What the extraction wrote, and where the bundle found lies in it
  // (relative to the scratch folder), once the bundle is found.
  ExtractedArchive extraction;
  std::string place;
};

// Empties `scratch`, extracts the archive at `zipPath` into it and finds the
// folder `appName` there with findAppBundle, which passes over "__MACOSX"
// shadows. Every link inside that folder must lead inside it too: the
// bundle is moved, and a link such as "Contents/Game -> ../.." would then
// lead out of the installed bundle. The archive's links are judged by their
// names first (checkLinksConfined), then every link that stands in the found
// folder on the disk is judged there (checkTreeLinksOnDisk), which sees the
// names a file system folds into one. One that leads out is
// "zip contains invalid link: <name> -> <target>". The setup update installs
// what this finds, and the feed check tries a setup archive with it, so that
// what a publisher is told is what a player's launcher does. A raised
// `cancel` stops it with "interrupted". With `install` (the setup update's),
// the scratch folder is emptied and the archive extracted through it, so the
// unpacked tree is on the disk when this returns; without (the feed check,
// which only looks at the bundle), nothing is flushed.
UnpackedSetup unpackSetup(std::string_view zipPath, std::string_view scratch, std::string_view appName,
                          const CancelFlag* cancel = nullptr, InstallTransaction* install = nullptr);

// Downloads the setup archive at `url` to `paths.download`, extracts it into
// the scratch folder, finds the bundle in it, moves the installed bundle (if
// any) to `paths.bundleBackup`, renames the new bundle into place, makes the
// files of its "Contents/MacOS" executable, makes sure it has a game root and
// removes the scratch folder. The downloaded archive is deleted on every
// return after a successful download.
// The kept index goes with its bundle: "setup.index" moves to
// "Backup/setup.index" when the installed bundle moves to the backup (any
// index there before goes with the backup it described), and the new
// bundle's kept index (setupKeptIndex, from what the extraction wrote) is
// written durably at `paths.index` before the folders are flushed, once the
// bundle passes the check against it; one it fails is not kept.
// With a `pin`, the download must have that SHA-256 (see downloadFile); a
// mismatch fails as a failed download does, before anything is unpacked,
// moved or renamed.
// Success means the new bundle is on the disk, its name and modes included:
// every file and folder of it is flushed before the rename that gives it the
// installed name (with one barrier through the drive's cache), and the
// folders whose entries changed are flushed after. A failed flush fails the
// update with "fsync <path>: <reason>".
// With a `size`, the download is bounded by it (see downloadFile). The
// download is the component's (downloadComponent): `version` with `url`,
// `pin` and `size` names the manifest line whose partial download a later
// start may resume.
// The flushes and the barrier go to `flushes` (the disk's own when null).
Result<void> updateSetup(const SetupPaths& paths, std::string_view url, std::string_view pin = {},
                         std::optional<std::uint64_t> size = std::nullopt, FlushSink* flushes = nullptr,
                         std::string_view version = {}, const StepOptions& options = {});

}  // namespace virelune
