#pragma once
// The data of an entry as it goes into an archive: read, given its CRC-32,
// and deflated unless that does not shrink it; in memory, or for a large
// file in a spill file beside the archive.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/file_system.h"
#include "publish/zip_records.h"
#include "publish/zip_writer.h"

namespace virelune {

// A file of our own that goes with the value that owns it.
class SpillFile {
 public:
  SpillFile() = default;
  explicit SpillFile(std::string path) : path_(std::move(path)) {}
  SpillFile(SpillFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  SpillFile& operator=(SpillFile&& other) noexcept {
    std::swap(path_, other.path_);
    return *this;
  }
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile() {
    if (!path_.empty()) (void)removeEntry(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An entry's data as it goes into the archive: in memory, or for a large
// file in its spill file.
struct PackedData {
  std::uint16_t method = storedMethod;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  // Of the data before deflate (a link's: its target), lower-case hex, taken
  // from the same read as the CRC-32: what the archive's index records.
  std::string sha256;
  std::uint64_t compressedSize = 0;
  std::string bytes;  // stored or deflated, unless spilled
  SpillFile spill;
};

// The size of the pieces in which a spilled file is read and written.
inline constexpr std::size_t pieceSize = 1 << 20;

// The data of `entry`: a file at least `options.spillFrom` large goes to a
// spill file at `spillPath`. Fails as writeZip does for its file.
Result<PackedData> packData(const PackedEntry& entry, const std::string& spillPath, const ZipOptions& options);

}  // namespace virelune
