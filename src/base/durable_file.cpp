#include "base/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/file_system.h"
#include "base/flush_sink.h"
#include "base/paths.h"
#include "base/scope_guard.h"

namespace virelune {
namespace {

Result<void> rewriteInPlace(std::string_view path, std::string_view content, mode_t mode) {
  // Non-blocking: a link to a FIFO fails at once instead of waiting for a
  // reader that never comes.
  Result<FileHandle> file = openFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, mode);
  if (!file) return std::unexpected(file.error());
  if (auto wrote = writeAll(*file, content); !wrote) return wrote;
  // A device or a pipe has nothing to flush and may refuse the call.
  if (Result<mode_t> reached = fileMode(*file); reached && S_ISREG(*reached)) {
    if (auto synced = syncFile(*file); !synced) return synced;
  }
  return closeFile(*file);
}

// Whether the temporary file could not be made because the folder cannot
// hold a second name of its kind: the folder is missing or is a file, takes
// no new names, or the name with ".tmp" added is too long; on a read-only
// disk the rewrite in place fails too, with the words it always had. Only
// then is the rewrite in place the way left. Any other failure (no room, an
// I/O error) is the write's failure: a rewrite in place that a power cut
// tears would leave a record worse than the old one.
bool folderTakesNoSecondName(const Error& error) {
  switch (error.code) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case ENAMETOOLONG:
    case EROFS:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string temporaryPathOf(std::string_view path) { return std::string(path) + ".tmp"; }

Result<void> replaceFile(std::string_view path, std::string_view content, mode_t mode) {
  // One small file: its flushes on this thread, one after the other.
  DiskFlushes flushes(0);
  return replaceFile(path, content, mode, flushes);
}

Result<void> replaceFile(std::string_view path, std::string_view content, mode_t mode, FlushSink& flushes) {
  const Result<EntryType> standing = entryType(path);
  // A link is written through, as it always was; a folder fails the way a
  // rewrite of it always did. A FIFO, socket or device is no record: it is
  // replaced by one below, like a plain file.
  if (standing && (*standing == EntryType::symlink || *standing == EntryType::directory)) {
    return rewriteInPlace(path, content, mode);
  }
  const bool keepsMode = standing && *standing == EntryType::regular;
  if (keepsMode) {
    // The old file must be one this process could rewrite; its bits are
    // the new file's.
    Result<FileHandle> old = openFile(path, O_WRONLY | O_NONBLOCK, 0);
    if (!old) return std::unexpected(old.error());
    Result<mode_t> oldMode = fileMode(*old);
    if (!oldMode) return std::unexpected(oldMode.error());
    mode = *oldMode & 07777;
  }

  const std::string tmp = temporaryPathOf(path);
  // The temporary name is ours: whatever a power cut, a sync tool or another
  // program left there goes, and it is never written through.
  Result<FileHandle> file = createFresh(tmp, O_WRONLY, mode);
  if (!file) {
    if (folderTakesNoSecondName(file.error())) return rewriteInPlace(path, content, mode);
    return std::unexpected(file.error());
  }
  bool placed = false;
  ScopeGuard dropTemporary([&] {
    if (!placed) (void)removeEntry(tmp);
  });
  // The old file's bits exactly, whatever the umask.
  if (keepsMode) {
    if (auto changed = changeMode(*file, mode); !changed) return changed;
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
