#include "base/file_mapping.h"

#include <sys/mman.h>

#include <cerrno>
#include <utility>

namespace virelune {

FileMapping::FileMapping(FileMapping&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      path_(std::move(other.path_)) {}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    if (address_ != nullptr) ::munmap(address_, size_);
    address_ = std::exchange(other.address_, nullptr);
    size_ = std::exchange(other.size_, 0);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileMapping::~FileMapping() {
  if (address_ != nullptr) ::munmap(address_, size_);
}

Result<FileMapping> mapFile(const FileHandle& file, std::size_t size, MapAccess access) {
  // mmap refuses a length of zero; there is nothing to map.
  if (size == 0) return FileMapping(nullptr, 0, file.path());
  const int protection = access == MapAccess::readWrite ? PROT_READ | PROT_WRITE : PROT_READ;
  void* address = ::mmap(nullptr, size, protection, MAP_SHARED, file.fd(), 0);
  if (address == MAP_FAILED) return std::unexpected(systemError("mmap", file.path(), errno));
  return FileMapping(address, size, file.path());
}

Result<void> commitMapping(const FileMapping& mapping) {
  if (mapping.size() == 0) return {};
  // MS_ASYNC schedules the writes and returns: the disk is the caller's
  // flush's to wait for, once, as for a file written with write(2).
  if (::msync(mapping.data(), mapping.size(), MS_ASYNC) != 0) {
    return std::unexpected(systemError("msync", mapping.path(), errno));
  }
  return {};
}

}  // namespace virelune
