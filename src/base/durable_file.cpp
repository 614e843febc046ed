#include "base/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "base/file_system.h"
#include "base/flush_sink.h"
#include "base/paths.h"
#include "base/scope_guard.h"

namespace virelune {
namespace {

Result<void> rewriteInPlace(std::string_view path, std::string_view content, mode_t mode) {
  Result<FileHandle> file = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!file) return std::unexpected(file.error());
  if (auto wrote = writeAll(*file, content); !wrote) return wrote;
  // A device or a pipe has nothing to flush and may refuse the call.
  if (Result<mode_t> reached = fileMode(*file); reached && S_ISREG(*reached)) {
    if (auto synced = syncFile(*file); !synced) return synced;
  }
  return closeFile(*file);
}

}  // namespace

Result<void> replaceFile(std::string_view path, std::string_view content, mode_t mode) {
  // One small file: its flushes on this thread, one after the other.
  DiskFlushes flushes(0);
  return replaceFile(path, content, mode, flushes);
}

Result<void> replaceFile(std::string_view path, std::string_view content, mode_t mode, FlushSink& flushes) {
  const Result<EntryType> standing = entryType(path);
  if (standing && *standing != EntryType::regular) return rewriteInPlace(path, content, mode);
  if (standing) {
    // The old file must be one this process could rewrite; its bits are
    // the new file's.
    Result<FileHandle> old = openFile(path, O_WRONLY, 0);
    if (!old) return std::unexpected(old.error());
    Result<mode_t> oldMode = fileMode(*old);
    if (!oldMode) return std::unexpected(oldMode.error());
    mode = *oldMode & 07777;
  }

  const std::string tmp = std::string(path) + ".tmp";
  Result<FileHandle> file = openFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode);
  // No file can be made beside it (a missing folder, a file in place of
  // one, a folder that takes no new names): the plain rewrite then fails
  // the way it always did, or succeeds where only the old file is writable.
  if (!file) return rewriteInPlace(path, content, mode);
  bool placed = false;
  ScopeGuard dropTemporary([&] {
    if (!placed) (void)removeEntry(tmp);
  });
  // The bits exactly, whatever the umask and whatever a stale temporary
  // file left over from a power cut had.
  if (standing) {
    if (auto changed = changeMode(tmp, mode); !changed) return changed;
  }
  if (auto wrote = writeAll(*file, content); !wrote) return wrote;
  // On the medium before the rename, so the name never points at a file
  // whose content a power cut could still take.
  if (auto synced = flushes.barrier(*file); !synced) return synced;
  if (auto closed = closeFile(*file); !closed) return closed;
  if (auto renamed = renamePath(tmp, path); !renamed) return renamed;
  placed = true;
  flushes.flushFolder(parentPath(path));
  return flushes.wait();
}

}  // namespace virelune
