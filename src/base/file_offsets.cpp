// The calls of the file-system layer (file_system.h) that place bytes in a
// file by offset: a write at an offset and a length set without claiming
// blocks, with which a sparse image of an archive is made and filled.

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/file_system.h"

namespace virelune {

Result<void> writeAllAt(const FileHandle& file, std::string_view data, std::uint64_t offset) {
  constexpr auto maxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > maxOffset || data.size() > maxOffset - offset) {
    return std::unexpected(systemError("write", file.path(), EFBIG));
  }
  while (!data.empty()) {
    const ssize_t wrote = ::pwrite(file.fd(), data.data(), data.size(), static_cast<off_t>(offset));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("write", file.path(), errno));
    }
    data.remove_prefix(static_cast<std::size_t>(wrote));
    offset += static_cast<std::uint64_t>(wrote);
  }
  return {};
}

Result<void> setFileLength(const FileHandle& file, std::uint64_t size) {
  constexpr auto maxSize = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (size > maxSize) return std::unexpected(systemError("ftruncate", file.path(), EFBIG));
  while (::ftruncate(file.fd(), static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return std::unexpected(systemError("ftruncate", file.path(), errno));
  }
  return {};
}

}  // namespace virelune
