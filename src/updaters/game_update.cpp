#include "updaters/game_update.h"

#include "base/file_system.h"
#include "base/paths.h"
#include "transfer/download_file.h"

namespace virelune {

Result<void> updateGame(std::string_view root, std::string_view url, std::string_view /*ver*/,
                        std::string_view pin) {
  const std::string tmp = joinPath({root, "Game.rgssad.new"});
  if (auto downloaded = downloadFile(url, tmp, pin); !downloaded) return downloaded;
  // On the medium, past the drive's cache, before it takes the installed
  // name: a power cut after the rename below must find the whole archive.
  if (auto synced = syncPathThroughCache(tmp); !synced) return synced;

  const std::string current = joinPath({root, "Game.rgssad"});
  const std::string backupRoot = joinPath({parentPath(root), "Backup"});
  const std::string backup = joinPath({backupRoot, "Game.rgssad.bak"});
  if (auto made = makeDirs(backupRoot, 0755); !made) return made;

  // Both steps of the backup are best effort: without them the update still
  // succeeds, because the final rename replaces an installed file in place.
  if (exists(backup)) (void)removeEntry(backup);
  if (exists(current)) (void)renamePath(current, backup);

  // One rename puts the complete download in place, so "Game.rgssad" never
  // names a partly written archive.
  if (auto renamed = renamePath(tmp, current); !renamed) return renamed;
  // The folders whose entries changed, before the record vouches for them:
  // the game root (the new name), the backup folder (the old archive) and
  // the bundle's folder (a backup folder made).
  return syncPaths({root, backupRoot, parentPath(root)});
}

}  // namespace virelune
