#pragma once
// Files mapped into memory, for data far larger than the memory the launcher
// may take: the pages come from the file and go back to it, so they count
// against the system's file cache, not against the process.

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/file_system.h"

namespace virelune {

enum class MapAccess { read, readWrite };

// Owns one shared mapping of a file and unmaps it when dropped. An empty
// mapping (of zero bytes) holds no address at all.
class FileMapping {
 public:
  FileMapping() = default;
  FileMapping(void* address, std::size_t size, std::string path)
      : address_(address), size_(size), path_(std::move(path)) {}
  FileMapping(FileMapping&& other) noexcept;
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping();

  char* data() const { return static_cast<char*>(address_); }
  std::size_t size() const { return size_; }
  const std::string& path() const { return path_; }

 private:
  void* address_ = nullptr;
  std::size_t size_ = 0;
  std::string path_;
};

// Maps the first `size` bytes of the open file, shared with it: with
// readWrite (the file opened for reading and writing), what is stored into
// the mapping is what the file holds. A failure is "mmap <path>: <reason>";
// a size the address space cannot hold is "mmap <path>: Cannot allocate
// memory". Every byte of the range must lie within the file: touching a page
// past its end ends the process (SIGBUS).
Result<FileMapping> mapFile(const FileHandle& file, std::size_t size, MapAccess access);

// Hands what was stored into a readWrite mapping over to the file, so that a
// later syncFile on the file takes it to the disk, as for bytes written with
// write(2); it does not wait for the disk ("msync <path>: <reason>").
Result<void> commitMapping(const FileMapping& mapping);

}  // namespace virelune
