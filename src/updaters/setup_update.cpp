#include "updaters/setup_update.h"

#include "base/file_system.h"
#include "base/install_transaction.h"
#include "base/paths.h"
#include "base/scope_guard.h"
#include "transfer/download_file.h"
#include "transfer/folder_helpers.h"
#include "updaters/app_bundle.h"
#include "updaters/disk_links.h"
#include "updaters/kept_index.h"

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

Result<void> updateSetup(const SetupPaths& paths, std::string_view url, std::string_view pin,
                         std::optional<std::uint64_t> size, FlushSink* flushes, std::string_view version) {
  std::optional<DiskFlushes> disk;
  InstallTransaction install(givenOrDisk(flushes, disk), paths.appSupportRoot);
  const DownloadIdentity line{std::string(url), std::string(version), std::string(pin), size};
  if (auto downloaded = downloadComponent(line, paths.download); !downloaded) return downloaded;
  // The archive is not kept after this update, whatever its outcome.
  ScopeGuard dropArchive([&] { (void)install.removeEntry(paths.download); });

  // The new bundle is unpacked, flushed and found in a scratch folder before
  // anything installed is touched, so a bad archive leaves the installed game
  // as it is.
  const UnpackedSetup unpacked = unpackSetup(paths.download, paths.scratch, baseName(paths.bundle), nullptr, &install);
  const Result<std::string>& appPath = unpacked.bundle;
  if (!appPath) return std::unexpected(appPath.error());

  // The barrier gets the new bundle past the drive's cache before it takes
  // the installed name, so that name never stands for a bundle half on the
  // disk; the installed one moves to the emptied backup folder first.
  if (auto replaced =
          install.replaceWithBackup(paths.bundle, StagedCopy{*appPath, StagedCopy::tree}, paths.bundleBackup);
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
  const std::string bundleTop = cleanPath(paths.bundle) + "/";
  const std::string programs = cleanPath(paths.programs);
  const std::string programsInside = programs.starts_with(bundleTop) ? programs.substr(bundleTop.size()) : "";
  if (auto kept = keepIndex(install, paths.bundle, paths.index,
                            setupKeptIndex(unpacked.extraction, unpacked.place, programsInside));
      !kept) {
    return kept;
  }
  // The folders whose entries changed: the bundle's (a game root made
  // above), the backup (the old bundle moved in) and the support root (the
  // new bundle's name). The version record vouches for them next.
  if (auto finished = install.finish(); !finished) return finished;
  return install.removeTree(paths.scratch);
}

}  // namespace virelune
