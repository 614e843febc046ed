#include "updaters/audio_update.h"

#include "base/file_system.h"
#include "base/scope_guard.h"
#include "transfer/download_file.h"
#include "transfer/folder_helpers.h"
#include "transfer/zip/unzip.h"

namespace virelune {

Result<void> updateAudio(const AudioPaths& paths, std::string_view url, std::string_view pin,
                         std::optional<std::uint64_t> size) {
  if (auto downloaded = downloadFile(url, paths.download, pin, size); !downloaded) return downloaded;
  // The archive is not kept after this update, whatever its outcome.
  ScopeGuard dropArchive([&paths] { (void)removeEntry(paths.download); });

  if (auto reset = resetDir(paths.backup); !reset) return reset;

  if (exists(paths.audio)) {
    // A rename onto a folder fails even when it is empty, so the empty backup
    // folder made above gives way to the installed audio.
    (void)removeTree(paths.backup);
    if (!renamePath(paths.audio, paths.backup)) {
      // Without a backup the old audio is discarded rather than mixed with the
      // new archive's files.
      (void)removeTree(paths.audio);
    }
  }

  // The archive names its files relative to the game root ("Audio/...").
  // The extraction flushes what it writes and the folders it writes into.
  if (auto extracted = unzip(paths.download, paths.gameRoot); !extracted) return extracted;
  // The backup folder (the old audio moved in), the bundle's folder (a
  // backup folder made), then the game root (the old audio gone) with the
  // barrier through the drive's cache: the record vouches for all of it next.
  if (auto synced = syncPaths({paths.backupRoot, paths.bundleContents}); !synced) return synced;
  return syncPathThroughCache(paths.gameRoot);
}

}  // namespace virelune
