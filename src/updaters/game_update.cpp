#include "updaters/game_update.h"

#include "base/file_system.h"
#include "base/paths.h"
#include "transfer/download_file.h"

namespace virelune {

Result<void> updateGame(std::string_view root, std::string_view url, std::string_view /*ver*/,
                        std::string_view pin) {
  const std::string tmp = joinPath({root, "Game.rgssad.new"});
  if (auto downloaded = downloadFile(url, tmp, pin); !downloaded) return downloaded;

  const std::string current = joinPath({root, "Game.rgssad"});
  const std::string backup = joinPath({parentPath(root), "Backup", "Game.rgssad.bak"});
  if (auto made = makeDirs(parentPath(backup), 0755); !made) return made;

  // Both steps of the backup are best effort: without them the update still
  // succeeds, because the final rename replaces an installed file in place.
  if (exists(backup)) (void)removeEntry(backup);
  if (exists(current)) (void)renamePath(current, backup);

  // One rename puts the complete download in place, so "Game.rgssad" never
  // names a partly written archive.
  return renamePath(tmp, current);
}

}  // namespace virelune
