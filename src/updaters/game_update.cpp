#include "updaters/game_update.h"

#include "base/file_system.h"
#include "transfer/download_file.h"

namespace virelune {

Result<void> updateGame(const GamePaths& paths, std::string_view url, std::string_view pin) {
  if (auto downloaded = downloadFile(url, paths.download, pin); !downloaded) return downloaded;
  // On the medium, past the drive's cache, before it takes the installed
  // name: a power cut after the rename below must find the whole archive.
  if (auto synced = syncPathThroughCache(paths.download); !synced) return synced;

  if (auto made = makeDirs(paths.backupRoot, 0755); !made) return made;

  // Both steps of the backup are best effort: without them the update still
  // succeeds, because the final rename replaces an installed file in place.
  if (exists(paths.backup)) (void)removeEntry(paths.backup);
  if (exists(paths.archive)) (void)renamePath(paths.archive, paths.backup);

  // One rename puts the complete download in place, so the installed name
  // never names a partly written archive.
  if (auto renamed = renamePath(paths.download, paths.archive); !renamed) return renamed;
  // The folders whose entries changed, before the record vouches for them:
  // the game root (the new name), the backup folder (the old archive) and
  // the bundle's folder (a backup folder made).
  return syncPaths({paths.gameRoot, paths.backupRoot, paths.bundleContents});
}

}  // namespace virelune
