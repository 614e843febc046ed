#include "base/folder_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace virelune {

Result<FileHandle> lockFolder(std::string_view path, const std::function<void()>& beforeWaiting,
                              const FlockCall& flockCall) {
  const std::string folder(path);
  // Read-only is all flock needs, and all a folder can be opened as.
  Result<FileHandle> handle = openFile(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (!handle) return handle;
  const int fd = handle->fd();
  if (flockCall(fd, LOCK_EX | LOCK_NB) == 0) return handle;
  if (errno != EWOULDBLOCK) return std::unexpected(systemError("flock", folder, errno));

  beforeWaiting();
  for (;;) {
    if (flockCall(fd, LOCK_EX) == 0) return handle;
    if (errno != EINTR) return std::unexpected(systemError("flock", folder, errno));
  }
}

}  // namespace virelune
