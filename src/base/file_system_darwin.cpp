// The file-system calls that differ between platforms, as macOS has them:
// fsync stops at the drive's cache and F_FULLFSYNC goes past it, blocks are
// claimed with F_PREALLOCATE, there is no read-ahead advice to give, and a
// file is cloned with fclonefileat, which makes the new name itself.
// This file takes the place of file_system_posix.cpp on Apple
// (CMakeLists.txt picks one of the two).

#include <fcntl.h>
#include <sys/clonefile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/file_system.h"
#include "base/file_system_platform.h"

// The attribute calls of <sys/xattr.h>, declared as the SDK declares them
// where a build's headers lack that file (the cross compiler's bundled set
// does; every Mac has it, and libSystem exports them).
#if __has_include(<sys/xattr.h>)
#include <sys/xattr.h>
#else
extern "C" {
ssize_t flistxattr(int fd, char* namebuff, size_t size, int options);
int fremovexattr(int fd, const char* name, int options);
}
#endif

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

Result<bool> cloneInto(const FileHandle& source, FileHandle& made) {
  // fclonefileat makes the name itself and copies the source's mode, so the
  // empty file made fresh gives way to the clone, which then takes the bits
  // that file was created with (the creation mask applied).
  struct stat created;
  if (::fstat(made.fd(), &created) != 0) return std::unexpected(systemError("stat", made.path(), errno));
  const std::string path = made.path();
  if (::unlink(path.c_str()) != 0) return std::unexpected(systemError("remove", path, errno));
  if (::fclonefileat(source.fd(), AT_FDCWD, path.c_str(), CLONE_NOFOLLOW | CLONE_NOOWNERCOPY) != 0) {
    const int cloneErrno = errno;
    // Another volume, or one that makes no clones (HFS+, FAT, a network
    // share): an empty file of that name again, for the copy.
    Result<FileHandle> again = createFresh(path, O_RDWR, created.st_mode & 07777);
    if (!again) return std::unexpected(again.error());
    made = std::move(*again);
    if (cloneErrno == EXDEV || cloneErrno == ENOTSUP || cloneErrno == EINVAL) return false;
    return std::unexpected(systemError("clonefile", path, cloneErrno));
  }
  Result<FileHandle> clone = openFile(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK, 0);
  if (!clone) return std::unexpected(clone.error());
  made = std::move(*clone);
  // An immutable source gives an immutable clone, which takes no new mode.
  (void)::fchflags(made.fd(), 0);
  if (::fchmod(made.fd(), created.st_mode & 07777) != 0) return std::unexpected(systemError("chmod", path, errno));
  return true;
}

void clearFileMetadata(const FileHandle& file) {
  // A clone carries the source's flags (hidden, immutable) and attributes
  // (quarantine, Finder information); none of them is part of the data.
  // Some the system keeps for itself cannot be removed, and stay.
  (void)::fchflags(file.fd(), 0);
  const ssize_t length = ::flistxattr(file.fd(), nullptr, 0, 0);
  if (length <= 0) return;
  std::string names(static_cast<std::size_t>(length), '\0');
  const ssize_t got = ::flistxattr(file.fd(), names.data(), names.size(), 0);
  if (got <= 0) return;
  names.resize(static_cast<std::size_t>(got));
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = names.find('\0', at);
    const std::string name = names.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!name.empty()) (void)::fremovexattr(file.fd(), name.c_str(), 0);
    if (end == std::string::npos) break;
    at = end + 1;
  }
}

}  // namespace virelune
