#pragma once
// The archive's central directory and the places of its entries, read from
// the bytes as stored. libzip lists the entries, but it does not tell an
// entry's general-purpose flags nor where its local header lies; the first
// decides whether a recorded CRC-32 of 0 is compared, the second where the
// entry's data is and whether entries share bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace virelune {

// One record of the central directory, with any ZIP64 values applied.
struct DirectoryRecord {
  std::string name;  // the stored bytes
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;
  std::uint64_t localHeader = 0;  // offset of the entry's local header
};

struct CentralDirectory {
  std::uint64_t start = 0;  // the records' bytes: [start, end)
  std::uint64_t end = 0;
  std::vector<DirectoryRecord> records;
};

// Reads up to `length` bytes at `offset` into `into`, fewer only at the end of
// the archive; a failure is the file system's error.
using ReadAt = std::function<Result<std::size_t>(unsigned char* into, std::size_t length, std::uint64_t offset)>;

// Finds the central directory of an archive of `size` bytes. Every end record
// in the archive's tail is tried, the last first; the first whose directory
// parses whole, record after record to its recorded size, and that `accept`
// takes is the one. None: "zip: not a valid zip file".
Result<CentralDirectory> readCentralDirectory(const ReadAt& read, std::uint64_t size,
                                              const std::function<bool(const CentralDirectory&)>& accept);

// Where each record's data begins, read from its local header (with the
// header's own name and extra-field lengths), or nullopt for a record whose
// local header is damaged or missing: its data cannot be read.
//
// An entry's bytes run from its local header to the end of its compressed
// data (a data descriptor after it is not counted). Entries whose bytes
// overlap one another or the central directory would let a small archive
// unpack the same data many times over: such an archive fails with
// "zip: not a valid zip file".
Result<std::vector<std::optional<std::uint64_t>>> locateEntries(const ReadAt& read,
                                                                const CentralDirectory& directory);

}  // namespace virelune
