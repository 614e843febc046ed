// The file-system calls that differ between platforms, as every system but
// Apple's has them: fsync reaches the medium, posix_fallocate claims blocks,
// posix_fadvise takes read-ahead advice, and a file is cloned into an open
// one with FICLONE. file_system_darwin.cpp takes
// this file's place on Apple (CMakeLists.txt picks one of the two).

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/file_system.h"
#include "base/file_system_platform.h"

namespace virelune {

Result<void> syncThroughCache(const FileHandle& file) {
  // fsync already asks the drive to write out its cache here.
  return syncFile(file);
}

Result<void> claimBlocks(const FileHandle& file, off_t length) {
  // posix_fallocate returns the error instead of setting errno.
  int error;
  do {
    error = ::posix_fallocate(file.fd(), 0, length);
  } while (error == EINTR);
  if (error != 0) return std::unexpected(systemError("fallocate", file.path(), error));
  return {};
}

void adviseSequentialReads(const FileHandle& file) { (void)::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL); }

Result<bool> cloneInto(const FileHandle& source, FileHandle& made) {
  if (::ioctl(made.fd(), FICLONE, source.fd()) == 0) return true;
  switch (errno) {
    // Another file system (EXDEV), one without clones (EOPNOTSUPP, and
    // EINVAL or ENOTTY from those that take no such request), or a source
    // that cannot be cloned from there (EBADF): the data is copied instead.
    case EXDEV:
    case EOPNOTSUPP:
    case EINVAL:
    case ENOTTY:
    case ENOSYS:
    case EBADF:
      return false;
    default:
      return std::unexpected(systemError("clone", made.path(), errno));
  }
}

void clearFileMetadata(const FileHandle& file) {
  // A clone shares only data here, and a fresh file starts with no user
  // attributes; a file system that gives new files some of its own (an
  // inherited default) is why the list is still looked at.
  const ssize_t length = ::flistxattr(file.fd(), nullptr, 0);
  if (length <= 0) return;
  std::string names(static_cast<std::size_t>(length), '\0');
  const ssize_t got = ::flistxattr(file.fd(), names.data(), names.size());
  if (got <= 0) return;
  names.resize(static_cast<std::size_t>(got));
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = names.find('\0', at);
    const std::string name = names.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Only the user's namespace: the others hold the system's own facts
    // (security labels, access lists) that are no part of the data.
    if (std::string_view(name).starts_with("user.")) (void)::fremovexattr(file.fd(), name.c_str());
    if (end == std::string::npos) break;
    at = end + 1;
  }
}

}  // namespace virelune
