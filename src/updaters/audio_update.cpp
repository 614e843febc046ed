#include "updaters/audio_update.h"

#include <functional>

#include "base/file_system.h"
#include "base/install_transaction.h"
#include "base/paths.h"
#include "transfer/download_file.h"
#include "transfer/zip/unzip.h"
#include "updaters/disk_links.h"
#include "updaters/entry_update.h"
#include "updaters/kept_index.h"
#include "updaters/zip_repair.h"

namespace virelune {

Result<void> unpackAudio(std::string_view zipPath, std::string_view gameRoot, const CancelFlag* cancel,
                         InstallTransaction* install, ExtractedArchive* extracted) {
  Result<ExtractedArchive> done = install ? extractArchive(zipPath, gameRoot, *install, cancel)
                                          : extractArchive(zipPath, gameRoot, cancel, Durability::unflushed);
  if (!done) return std::unexpected(done.error());
  const ExtractionPlan* plan = &done->plan;
  // The plan judged the links by their names byte for byte; a file system
  // that folds names (macOS's default one folds case) may make a target pass
  // through a link the plan did not see, and so may a link that stood in the
  // game root before. The archive's links are judged again on the disk, and
  // ones that lead out of the game root do not stay.
  if (auto confined = checkPlannedLinksOnDisk(gameRoot, plan->links); !confined) {
    // Best effort: each of the archive's links goes, refused or not; the
    // refusal is the outcome either way.
    for (const PlannedLink& link : plan->links) (void)removeEntry(std::string(gameRoot) + "/" + link.path);
    return confined;
  }
  if (extracted != nullptr) *extracted = std::move(*done);
  return {};
}

namespace {

const ComponentTree audioTree{ComponentTree::audio, {}};

// The installed audio moved to the backup, with its kept index.
Result<void> moveToBackup(const AudioPaths& paths, const std::optional<StagedCopy>& staged,
                          InstallTransaction& install) {
  const bool hadAudio = entryType(paths.audio).has_value();
  if (auto replaced = install.replaceWithBackup(paths.audio, staged, paths.backup); !replaced) return replaced;
  // Without an installed audio folder, a staged one leaves the backup as
  // a whole install does: an empty folder.
  if (staged && !hadAudio) {
    if (auto made = install.makeDirs(paths.backup, 0755); !made) return made;
  }
  // The backup was made empty for the old audio alone: what stands there
  // now is that audio, and its index goes with it.
  moveKeptIndex(install, paths.index, paths.backupIndex, hadAudio && entryType(paths.backup).has_value());
  return {};
}

// The new audio folder entry by entry, reusing the unchanged files of the
// installed audio (or, after a setup update, of the previous bundle's): true
// once it is installed. False when the whole archive is to be installed
// instead: it then stands at the download (`downloaded`), or a misfit was
// reported and it is yet to be fetched.
Result<bool> updateByEntries(const AudioPaths& paths, const EntryRoute& route, const StepOptions& options,
                             InstallTransaction& install, bool& downloaded) {
  const std::string& sourceRoot = options.fromPrevious ? paths.previousGameRoot : paths.gameRoot;
  std::optional<ArchiveIndex> kept = readKeptIndex(options.fromPrevious ? paths.previousIndex : paths.index);
  if (!kept) return false;
  ReuseSource source{sourceRoot, std::move(*kept)};
  // The installed audio may be the one offered already, even in a new
  // bundle: a run cut after its swap and before the record installed it.
  if (std::optional<ArchiveIndex> installed = options.fromPrevious ? readKeptIndex(paths.index) : source.kept) {
    source.installed = InstalledCopy{paths.gameRoot, std::move(*installed),
                                     [](const ArchiveIndex& copy) { return std::optional<ArchiveIndex>(copy); }};
  }
  Result<std::optional<EntryOutcome>> staged =
      stageOrFallBack(route, source, paths.staging, paths.staging, install, downloaded);
  if (!staged) return std::unexpected(staged.error());
  if (!*staged) return false;
  if ((*staged)->kind == EntryOutcome::current) return true;
  // The staging folder stands for the game root: its audio folder is the
  // new one, which takes the installed one's place beside the other backups.
  const std::string stagedAudio = joinPath({paths.staging, audioFolder});
  if (auto moved = moveToBackup(paths, StagedCopy{stagedAudio, StagedCopy::sharedTree}, install); !moved) {
    return std::unexpected(moved.error());
  }
  if (auto keptIndex = keepIndex(install, paths.gameRoot, paths.index, (*staged)->index); !keptIndex) {
    return std::unexpected(keptIndex.error());
  }
  if (auto removed = install.removeTree(paths.staging); !removed) return std::unexpected(removed.error());
  if (auto finished = install.finish(); !finished) return std::unexpected(finished.error());
  return true;
}

// Writes the installed audio's damaged paths again: true once repaired.
// False when only a whole install can: the archive then stands at the
// download.
Result<bool> repairAudio(const AudioPaths& paths, const DownloadIdentity& line, const std::optional<EntryRoute>& route,
                         InstallTransaction& install) {
  const std::optional<ArchiveIndex> kept = readKeptIndex(paths.index);
  if (!kept) return true;
  Result<bool> repaired = repairInPlace(route, line, paths.download, audioTree, paths.gameRoot, *kept, install);
  if (!repaired || !*repaired) return repaired;
  if (auto keptAgain = keepIndex(install, paths.gameRoot, paths.index, kept); !keptAgain) {
    return std::unexpected(keptAgain.error());
  }
  if (auto finished = install.finish(); !finished) return std::unexpected(finished.error());
  return true;
}

}  // namespace

Result<void> updateAudio(const AudioPaths& paths, std::string_view url, std::string_view pin,
                         std::optional<std::uint64_t> size, FlushSink* flushes, std::string_view version,
                         const StepOptions& options) {
  std::optional<DiskFlushes> disk;
  InstallTransaction install(givenOrDisk(flushes, disk), paths.gameRoot);
  const DownloadIdentity line{std::string(url), std::string(version), std::string(pin), size};
  // The archive, or its image, is not kept after this update.
  DownloadAtEnd download(install, paths.download);
  std::optional<EntryRoute> route;
  if (const ListSource list = listSourceOf(pin, options.indexPin); list != ListSource::none) {
    route = EntryRoute{line, std::string(options.indexPin), list, paths.download, audioTree};
  }

  std::function<Result<bool>(bool&)> first;
  if (options.repair) {
    first = [&](bool& downloaded) {
      Result<bool> repaired = repairAudio(paths, line, route, install);
      downloaded = repaired && !*repaired;
      return repaired;
    };
  } else if (route) {
    first = [&](bool& downloaded) { return updateByEntries(paths, *route, options, install, downloaded); };
  }
  Result<bool> done = firstOrWhole(first, line, paths.download, download.complete);
  if (!done) return std::unexpected(done.error());
  if (*done) return {};

  // Nothing is staged: the installed audio moves to the backup, and the new
  // one is unpacked in its place.
  if (auto moved = moveToBackup(paths, std::nullopt, install); !moved) return moved;
  // The archive names its files relative to the game root ("Audio/...").
  ExtractedArchive extracted;
  if (auto unpacked = unpackAudio(paths.download, paths.gameRoot, nullptr, &install, &extracted); !unpacked)
    return unpacked;
  if (auto kept = keepIndex(install, paths.gameRoot, paths.index, audioKeptIndex(extracted)); !kept) return kept;
  // The backup folder (the old audio moved in), the bundle's folder (a
  // backup folder made), then the game root (the old audio gone) with the
  // barrier through the drive's cache: the record vouches for all of it next.
  return install.finish();
}

}  // namespace virelune
