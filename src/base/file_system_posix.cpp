// The file-system calls that differ between platforms, as every system but
// Apple's has them: fsync reaches the medium, posix_fallocate claims blocks
// and posix_fadvise takes read-ahead advice. file_system_darwin.cpp takes
// this file's place on Apple (CMakeLists.txt picks one of the two).

#include <fcntl.h>

#include <cerrno>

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

}  // namespace virelune
