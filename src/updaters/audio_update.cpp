#include "updaters/audio_update.h"

#include "base/file_system.h"
#include "base/paths.h"
#include "base/scope_guard.h"
#include "transfer/download_file.h"
#include "transfer/folder_helpers.h"
#include "transfer/unzip.h"

namespace virelune {

Result<void> updateAudio(std::string_view root, std::string_view url, std::string_view /*ver*/,
                        std::string_view pin) {
  const std::string tmp = joinPath({root, "audio.tmp.zip"});
  if (auto downloaded = downloadFile(url, tmp, pin); !downloaded) return downloaded;
  // The archive is not kept after this update, whatever its outcome.
  ScopeGuard dropArchive([&tmp] { (void)removeEntry(tmp); });

  const std::string audioDir = joinPath({root, "Audio"});
  const std::string backupDir = joinPath({parentPath(root), "Backup", "Audio"});
  if (auto reset = resetDir(backupDir); !reset) return reset;

  if (exists(audioDir)) {
    // A rename onto a folder fails even when it is empty, so the empty backup
    // folder made above gives way to the installed audio.
    (void)removeTree(backupDir);
    if (!renamePath(audioDir, backupDir)) {
      // Without a backup the old audio is discarded rather than mixed with the
      // new archive's files.
      (void)removeTree(audioDir);
    }
  }

  // The archive names its files relative to the game root ("Audio/...").
  // The extraction flushes what it writes and the folders it writes into.
  if (auto extracted = unzip(tmp, root); !extracted) return extracted;
  // The backup folder (the old audio moved in), the bundle's folder (a
  // backup folder made), then the game root (the old audio gone) with the
  // barrier through the drive's cache: the record vouches for all of it next.
  const std::string backupRoot = parentPath(backupDir);
  if (auto synced = syncPaths({backupRoot, parentPath(backupRoot)}); !synced) return synced;
  return syncPathThroughCache(root);
}

}  // namespace virelune
