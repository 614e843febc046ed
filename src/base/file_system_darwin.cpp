// The file-system calls that differ between platforms, as macOS has them:
// fsync stops at the drive's cache and F_FULLFSYNC goes past it, blocks are
// claimed with F_PREALLOCATE, and there is no read-ahead advice to give.
// This file takes the place of file_system_posix.cpp on Apple
// (CMakeLists.txt picks one of the two).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_system.h"
#include "base/file_system_platform.h"

namespace virelune {

Result<void> syncThroughCache(const FileHandle& file) {
  // Some file systems (network volumes, FAT on some drives) refuse the full
  // flush; the plain one is then the most that can be had.
  if (::fcntl(file.fd(), F_FULLFSYNC) == 0) return {};
  return syncFile(file);
}

Result<void> claimBlocks(const FileHandle& file, off_t length) {
  // macOS has no posix_fallocate: F_PREALLOCATE claims blocks past the end
  // of the file without changing its size, which ftruncate then sets.
  Result<std::uint64_t> current = fileSize(file);
  if (!current) return std::unexpected(current.error());
  if (static_cast<off_t>(*current) >= length) return {};
  fstore_t store{};
  store.fst_flags = F_ALLOCATECONTIG | F_ALLOCATEALL;
  store.fst_posmode = F_PEOFPOSMODE;
  store.fst_offset = 0;
  store.fst_length = length - static_cast<off_t>(*current);
  if (::fcntl(file.fd(), F_PREALLOCATE, &store) != 0) {
    // A disk with room enough, but not in one piece.
    store.fst_flags = F_ALLOCATEALL;
    if (::fcntl(file.fd(), F_PREALLOCATE, &store) != 0) {
      return std::unexpected(systemError("preallocate", file.path(), errno));
    }
  }
  if (::ftruncate(file.fd(), length) != 0) return std::unexpected(systemError("ftruncate", file.path(), errno));
  return {};
}

// The system reads ahead on its own; it takes no advice for a whole file.
void adviseSequentialReads(const FileHandle&) {}

}  // namespace virelune
