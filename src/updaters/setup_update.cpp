#include "updaters/setup_update.h"

#include "base/file_system.h"
#include "base/paths.h"
#include "base/scope_guard.h"
#include "transfer/download_file.h"
#include "transfer/folder_helpers.h"
#include "transfer/unzip.h"

namespace virelune {

UnpackedSetup unpackSetup(std::string_view zipPath, std::string_view scratch, const CancelFlag* cancel,
                          Durability durability) {
  UnpackedSetup out;
  if (auto reset = resetDir(scratch); !reset) {
    out.bundle = std::unexpected(reset.error());
  } else if (auto extracted = unzip(zipPath, scratch, cancel, durability); !extracted) {
    out.bundle = std::unexpected(extracted.error());
  } else {
    out.extracted = true;
    out.bundle = findAppBundle(scratch, bundleName, cancel);
  }
  return out;
}

Result<void> updateSetup(std::string_view appSupportRoot, std::string_view url, std::string_view /*ver*/,
                        std::string_view pin) {
  const std::string tmp = joinPath({appSupportRoot, "setup.tmp.zip"});
  if (auto downloaded = downloadFile(url, tmp, pin); !downloaded) return downloaded;
  // The archive is not kept after this update, whatever its outcome.
  ScopeGuard dropArchive([&tmp] { (void)removeEntry(tmp); });

  // The new bundle is unpacked and found in a scratch folder before anything
  // installed is touched, so a bad archive leaves the installed game as it is.
  const std::string extractDir = joinPath({appSupportRoot, "_setup_unpack"});
  const Result<std::string> appPath = unpackSetup(tmp, extractDir).bundle;
  if (!appPath) return std::unexpected(appPath.error());

  const std::string destApp = joinPath({appSupportRoot, bundleName});
  const std::string backupRoot = joinPath({appSupportRoot, "Backup"});
  const std::string backupApp = joinPath({backupRoot, bundleName});
  if (auto reset = resetDir(backupRoot); !reset) return reset;
  // Best effort: when the installed bundle cannot move aside, the rename of
  // the new one onto it fails next and reports the problem.
  if (exists(destApp)) (void)renamePath(destApp, backupApp);
  // The extraction flushed every file and folder of the new bundle; this
  // barrier gets them past the drive's cache before the bundle takes the
  // installed name, so that name never stands for a bundle half on the disk.
  if (auto synced = syncPathThroughCache(*appPath); !synced) return synced;
  if (auto moved = renamePath(*appPath, destApp); !moved) return moved;

  // Extraction gives every file 0666 less the umask; the bundle's programs
  // must be runnable. A bundle without programs there is still installed.
  const std::string programs = joinPath({destApp, "Contents", "MacOS"});
  (void)chmodDirFiles(programs, 0755);
  if (auto synced = syncDirFiles(programs); !synced) return synced;

  const std::string contents = joinPath({destApp, "Contents"});
  if (auto made = makeDirs(joinPath({contents, "Game"}), 0755); !made) return made;
  // The folders whose entries changed: the bundle's (a game root made
  // above), the backup (the old bundle moved in) and the support root (the
  // new bundle's name). The version record vouches for them next.
  if (auto synced = syncPaths({contents, destApp, backupRoot, appSupportRoot}); !synced) return synced;
  return removeTree(extractDir);
}

}  // namespace virelune
