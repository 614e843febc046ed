#include "updaters/setup_update.h"

#include "base/file_system.h"
#include "base/paths.h"
#include "base/scope_guard.h"
#include "transfer/download_file.h"
#include "transfer/folder_helpers.h"
#include "updaters/app_bundle.h"

namespace virelune {

UnpackedSetup unpackSetup(std::string_view zipPath, std::string_view scratch, std::string_view appName,
                          const CancelFlag* cancel, Durability durability) {
  UnpackedSetup out;
  if (auto reset = resetDir(scratch); !reset) {
    out.bundle = std::unexpected(reset.error());
    return out;
  }
  Result<ExtractionPlan> plan = extractArchive(zipPath, scratch, cancel, durability);
  if (!plan) {
    out.bundle = std::unexpected(plan.error());
    return out;
  }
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
  }
  return out;
}

Result<void> updateSetup(const SetupPaths& paths, std::string_view url, std::string_view pin) {
  if (auto downloaded = downloadFile(url, paths.download, pin); !downloaded) return downloaded;
  // The archive is not kept after this update, whatever its outcome.
  ScopeGuard dropArchive([&paths] { (void)removeEntry(paths.download); });

  // The new bundle is unpacked and found in a scratch folder before anything
  // installed is touched, so a bad archive leaves the installed game as it is.
  const Result<std::string> appPath = unpackSetup(paths.download, paths.scratch, baseName(paths.bundle)).bundle;
  if (!appPath) return std::unexpected(appPath.error());

  if (auto reset = resetDir(paths.backupRoot); !reset) return reset;
  // Best effort: when the installed bundle cannot move aside, the rename of
  // the new one onto it fails next and reports the problem.
  if (exists(paths.bundle)) (void)renamePath(paths.bundle, paths.bundleBackup);
  // The extraction flushed every file and folder of the new bundle; this
  // barrier gets them past the drive's cache before the bundle takes the
  // installed name, so that name never stands for a bundle half on the disk.
  if (auto synced = syncPathThroughCache(*appPath); !synced) return synced;
  if (auto moved = renamePath(*appPath, paths.bundle); !moved) return moved;

  // Extraction gives every file 0666 less the umask; the bundle's programs
  // must be runnable. A bundle without programs there is still installed.
  (void)chmodDirFiles(paths.programs, 0755);
  if (auto synced = syncDirFiles(paths.programs); !synced) return synced;

  if (auto made = makeDirs(paths.gameRoot, 0755); !made) return made;
  // The folders whose entries changed: the bundle's (a game root made
  // above), the backup (the old bundle moved in) and the support root (the
  // new bundle's name). The version record vouches for them next.
  if (auto synced = syncPaths({paths.bundleContents, paths.bundle, paths.backupRoot, paths.appSupportRoot}); !synced) {
    return synced;
  }
  return removeTree(paths.scratch);
}

}  // namespace virelune
