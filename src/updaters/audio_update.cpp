#include "updaters/audio_update.h"

#include "base/file_system.h"
#include "base/install_transaction.h"
#include "base/scope_guard.h"
#include "transfer/download_file.h"
#include "transfer/zip/unzip.h"

namespace virelune {

Result<void> updateAudio(const AudioPaths& paths, std::string_view url, std::string_view pin,
                         std::optional<std::uint64_t> size, FlushSink* flushes) {
  std::optional<DiskFlushes> disk;
  InstallTransaction install(givenOrDisk(flushes, disk), paths.gameRoot);
  if (auto downloaded = downloadFile(url, paths.download, pin, size); !downloaded) return downloaded;
  // The archive is not kept after this update, whatever its outcome.
  ScopeGuard dropArchive([&] { (void)install.removeEntry(paths.download); });

  // Nothing is staged: the installed audio moves to the backup, and the new
  // one is unpacked in its place.
  if (auto replaced = install.replaceWithBackup(paths.audio, std::nullopt, paths.backup); !replaced) return replaced;
  // The archive names its files relative to the game root ("Audio/...").
  if (auto extracted = unzip(paths.download, paths.gameRoot, install); !extracted) return extracted;
  // The backup folder (the old audio moved in), the bundle's folder (a
  // backup folder made), then the game root (the old audio gone) with the
  // barrier through the drive's cache: the record vouches for all of it next.
  return install.finish();
}

}  // namespace virelune
