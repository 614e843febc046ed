#include "updaters/setup_update.h"

#include <functional>

#include "base/file_system.h"
#include "base/install_transaction.h"
#include "base/paths.h"
#include "transfer/download_file.h"
#include "transfer/folder_helpers.h"
#include "updaters/app_bundle.h"
#include "updaters/disk_links.h"
#include "updaters/entry_update.h"
#include "updaters/kept_index.h"
#include "updaters/zip_repair.h"

namespace virelune {

UnpackedSetup unpackSetup(std::string_view zipPath, std::string_view scratch, std::string_view appName,
                          const CancelFlag* cancel, InstallTransaction* install) {
  UnpackedSetup out;
  if (auto reset = install ? install->resetDir(scratch) : resetDir(scratch); !reset) {
    out.bundle = std::unexpected(reset.error());
    return out;
  }
  Result<ExtractedArchive> extracted = install ? extractArchive(zipPath, scratch, *install, cancel)
                                               : extractArchive(zipPath, scratch, cancel, Durability::unflushed);
  if (!extracted) {
    out.bundle = std::unexpected(extracted.error());
    return out;
  }
  out.extraction = std::move(*extracted);
  const ExtractionPlan* plan = &out.extraction.plan;
  out.extracted = true;
  out.bundle = findAppBundle(scratch, appName, cancel);
  if (!out.bundle) return out;
  // Only the bundle is kept, and it moves: a link of it that leads out of it
  // would lead somewhere else once it stands at the installed name.
  const std::string bundle = cleanPath(*out.bundle);
  const std::string top = cleanPath(scratch) + "/";
  const std::string inside = bundle.starts_with(top) ? bundle.substr(top.size()) : ".";
  if (auto confined = checkLinksConfined(plan->links, inside); !confined) {
    out.bundle = std::unexpected(confined.error());
    return out;
  }
  // The plan compares names byte for byte; the disk may fold two of them
  // into one (macOS's default file system folds case), so that a link the
  // plan placed outside the bundle stands in it, or a target passes through
  // a link the plan did not see. The disk has the last word.
  if (auto confined = checkTreeLinksOnDisk(bundle, scratch, plan->links); !confined) {
    out.bundle = std::unexpected(confined.error());
    return out;
  }
  out.place = inside;
  return out;
}

namespace {

// The bundle-relative place of the programs folder, for the kept index.
std::string programsInside(const SetupPaths& paths) {
  const std::string bundleTop = cleanPath(paths.bundle) + "/";
  const std::string programs = cleanPath(paths.programs);
  return programs.starts_with(bundleTop) ? programs.substr(bundleTop.size()) : "";
}

// Puts the bundle staged at `staged` in the installed one's place, with the
// backup, and keeps the index `kept` makes of it: the steps after the
// rename, which a failure ends the run in.
Result<void> installStaged(const SetupPaths& paths, std::string_view staged,
                           const std::function<std::optional<ArchiveIndex>()>& kept, InstallTransaction& install) {
  // The barrier gets the new bundle past the drive's cache before it takes
  // the installed name, so that name never stands for a bundle half on the
  // disk; the installed one moves to the emptied backup folder first.
  if (auto replaced = install.replaceWithBackup(paths.bundle, StagedCopy{staged, StagedCopy::tree}, paths.bundleBackup);
      !replaced) {
    return replaced;
  }
  // The backup folder was emptied for the old bundle alone, so whatever
  // stands at its name now is that bundle, and its index goes with it.
  moveKeptIndex(install, paths.index, paths.backupIndex, entryType(paths.bundleBackup).has_value());

  // Extraction gives every file 0666 less the umask; the bundle's programs
  // must be runnable. A bundle without programs there is still installed.
  (void)chmodDirFiles(paths.programs, 0755);
  if (auto synced = install.flushFilesIn(paths.programs); !synced) return synced;

  if (auto made = install.makeDirs(paths.gameRoot, 0755); !made) return made;
  // What stands in the bundle now, modes included, before the record
  // vouches for it.
  if (auto keptIndex = keepIndex(install, paths.bundle, paths.index, kept()); !keptIndex) return keptIndex;
  // The folders whose entries changed: the bundle's (a game root made
  // above), the backup (the old bundle moved in) and the support root (the
  // new bundle's name). The version record vouches for them next.
  if (auto finished = install.finish(); !finished) return finished;
  return install.removeTree(paths.scratch);
}

// The route of the setup archive entry by entry, when the line and the
// installed bundle allow one.
std::optional<EntryRoute> setupRoute(const SetupPaths& paths, const DownloadIdentity& line,
                                     const StepOptions& options) {
  const ListSource list = listSourceOf(line.pin, options.indexPin);
  if (list == ListSource::none) return std::nullopt;
  return EntryRoute{line, std::string(options.indexPin), list, paths.download,
                    ComponentTree{ComponentTree::bundle, baseName(paths.bundle)}};
}

// Writes the installed bundle's damaged paths again: true once repaired.
// False when only a whole install can: the archive then stands at the
// download.
Result<bool> repairSetup(const SetupPaths& paths, const DownloadIdentity& line, const StepOptions& options,
                         InstallTransaction& install) {
  const std::optional<ArchiveIndex> kept = readKeptIndex(paths.index);
  if (!kept) return true;
  const ComponentTree tree{ComponentTree::bundle, baseName(paths.bundle)};
  Result<bool> repaired =
      repairInPlace(setupRoute(paths, line, options), line, paths.download, tree, paths.bundle, *kept, install);
  if (!repaired || !*repaired) return repaired;
  // A program written again comes with the archive's mode; the bundle's
  // programs must be runnable.
  (void)chmodDirFiles(paths.programs, 0755);
  if (auto synced = install.flushFilesIn(paths.programs); !synced) return std::unexpected(synced.error());
  // Kept only while the bundle passes the check against it again, so that
  // a repair that could not help is not tried at every start.
  if (auto keptAgain = keepIndex(install, paths.bundle, paths.index, kept); !keptAgain) {
    return std::unexpected(keptAgain.error());
  }
  if (auto finished = install.finish(); !finished) return std::unexpected(finished.error());
  return true;
}

// The new bundle entry by entry, reusing the installed bundle's unchanged
// files: true once it is installed. False when the whole archive is to be
// installed instead: it then stands at the download (`downloaded`), or a
// misfit was reported and it is yet to be fetched.
Result<bool> updateByEntries(const SetupPaths& paths, const EntryRoute& route, InstallTransaction& install,
                             bool& downloaded) {
  const std::optional<ArchiveIndex> kept = readKeptIndex(paths.index);
  if (!kept || entryType(paths.bundle) != EntryType::directory) return false;
  if (auto reset = install.resetDir(paths.scratch); !reset) return std::unexpected(reset.error());
  const std::string staging = joinPath({paths.scratch, route.tree.bundleName});
  const std::string programs = programsInside(paths);
  const auto keptOf = [&](const ArchiveIndex& copy) { return bundleKeptIndex(copy, ".", programs); };
  ReuseSource source{paths.bundle, *kept, InstalledCopy{paths.bundle, *kept, keptOf}};
  Result<std::optional<EntryOutcome>> staged =
      stageOrFallBack(route, source, staging, paths.scratch, install, downloaded);
  if (!staged) return std::unexpected(staged.error());
  if (!*staged) return false;
  if ((*staged)->kind == EntryOutcome::current) {
    // The bundle installed is the one offered; its backup stays the bundle
    // before it.
    if (auto removed = install.removeTree(paths.scratch); !removed) return std::unexpected(removed.error());
    return true;
  }
  if (auto installed = installStaged(
          paths, staging, [&] { return keptOf((*staged)->index); }, install);
      !installed) {
    return std::unexpected(installed.error());
  }
  return true;
}

}  // namespace

Result<void> updateSetup(const SetupPaths& paths, std::string_view url, std::string_view pin,
                         std::optional<std::uint64_t> size, FlushSink* flushes, std::string_view version,
                         const StepOptions& options) {
  std::optional<DiskFlushes> disk;
  InstallTransaction install(givenOrDisk(flushes, disk), paths.appSupportRoot);
  const DownloadIdentity line{std::string(url), std::string(version), std::string(pin), size};
  // The archive, or its image, is not kept after this update.
  DownloadAtEnd download(install, paths.download);
  const std::optional<EntryRoute> route = setupRoute(paths, line, options);
  std::function<Result<bool>(bool&)> first;
  if (options.repair) {
    first = [&](bool& downloaded) {
      Result<bool> repaired = repairSetup(paths, line, options, install);
      downloaded = repaired && !*repaired;
      return repaired;
    };
  } else if (route) {
    first = [&](bool& downloaded) { return updateByEntries(paths, *route, install, downloaded); };
  }
  Result<bool> done = firstOrWhole(first, line, paths.download, download.complete);
  if (!done) return std::unexpected(done.error());
  if (*done) return {};

  // The new bundle is unpacked, flushed and found in a scratch folder before
  // anything installed is touched, so a bad archive leaves the installed game
  // as it is.
  const UnpackedSetup unpacked = unpackSetup(paths.download, paths.scratch, baseName(paths.bundle), nullptr, &install);
  if (!unpacked.bundle) return std::unexpected(unpacked.bundle.error());
  const std::string programs = programsInside(paths);
  return installStaged(
      paths, *unpacked.bundle, [&] { return setupKeptIndex(unpacked.extraction, unpacked.place, programs); }, install);
}

}  // namespace virelune
