#include "base/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace virelune {

namespace {

// What stands at a folder's path now, next to the folder a descriptor holds.
enum class AtPath { same, other, nothing };

Result<AtPath> whatIsAtPath(int fd, const std::string& path) {
  struct stat held {};
  struct stat now {};
  if (::fstat(fd, &held) != 0) return std::unexpected(systemError("fstat", path, errno));
  // Followed like the open that gave the descriptor: a link to the folder
  // names the folder.
  if (::stat(path.c_str(), &now) != 0) {
    if (errno == ENOENT) return AtPath::nothing;
    return std::unexpected(systemError("stat", path, errno));
  }
  return held.st_dev == now.st_dev && held.st_ino == now.st_ino ? AtPath::same : AtPath::other;
}

// Takes the lock on `fd`, waiting for a holder for as long as it takes.
// `beforeWaiting` runs before the first wait only (`saidSo` remembers it
// across folders), so the caller's "waiting" notice appears once.
Result<void> takeLock(int fd, const std::string& folder, const std::function<void()>& beforeWaiting, bool& saidSo,
                      const FlockCall& flockCall) {
  if (flockCall(fd, LOCK_EX | LOCK_NB) == 0) return {};
  if (errno != EWOULDBLOCK) return std::unexpected(systemError("flock", folder, errno));
  if (!saidSo) {
    saidSo = true;
    beforeWaiting();
  }
  for (;;) {
    if (flockCall(fd, LOCK_EX) == 0) return {};
    if (errno != EINTR) return std::unexpected(systemError("flock", folder, errno));
  }
}

}  // namespace

Result<FileHandle> lockFolder(std::string_view path, const std::function<void()>& beforeWaiting,
                              const FlockCall& flockCall) {
  const std::string folder(path);
  bool saidSo = false;
  for (;;) {
    // Read-only is all flock needs, and all a folder can be opened as.
    Result<FileHandle> handle = openFile(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (!handle) return handle;
    if (auto locked = takeLock(handle->fd(), folder, beforeWaiting, saidSo, flockCall); !locked) {
      return std::unexpected(locked.error());
    }
    // The lock guards the folder, not the path. A folder moved away while
    // this waited (the player put it in the Trash) is no longer what the
    // next process at the path would lock; it may already have made a new
    // one and locked that. So the lock counts only on the folder still at
    // the path; otherwise it is dropped with the handle and the one there
    // now is locked instead.
    Result<AtPath> atPath = whatIsAtPath(handle->fd(), folder);
    if (!atPath) return std::unexpected(atPath.error());
    if (*atPath == AtPath::same) return handle;
    // Nothing there any more: make it again, as a process starting now would
    // before locking it, so the caller carries on as one.
    if (*atPath == AtPath::nothing) {
      if (auto made = makeDirs(folder, 0755); !made) return std::unexpected(made.error());
    }
  }
}

Result<FileHandle> lockFolder(std::string_view path, const std::function<void()>& beforeWaiting) {
  return lockFolder(path, beforeWaiting, ::flock);
}

}  // namespace virelune
