#pragma once
// The archive's central directory, read from the bytes as stored: the one
// place that decides what an archive holds. Every fact of an entry (its name,
// the host and attributes that tell a folder, its flags, method, sizes,
// CRC-32 and where its data lies) comes from one walk of one directory, so no
// second reader can see a different archive in the same bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace virelune {

// The error for anything that is no ZIP archive we read, or a damaged one.
inline constexpr std::string_view notZipError = "zip: not a valid zip file";

// One record of the central directory, with any ZIP64 values applied.
struct DirectoryRecord {
  std::string name;          // the stored bytes
  std::uint16_t madeBy = 0;  // version made by: the host in the upper byte
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;
  std::uint32_t externalAttributes = 0;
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

// Finds the central directory of an archive of `size` bytes, whose offsets
// count from the file's start (bytes in front of the archive, such as a
// stub, are allowed). Every end record in the last 65,557 bytes (an end
// record and the longest comment) is tried. One counts when its directory
// holds together: a single disk, the same count twice, records that parse
// whole, one after another, up to exactly where the end records begin, and
// no offset or size beyond what a file can hold.
//
// Exactly one must count. None, or more than one (a comment that holds a
// second archive's directory could otherwise make different readers see
// different files), gives "zip: not a valid zip file". A comment that merely
// holds the end record's signature leads to no directory and is harmless.
Result<CentralDirectory> readCentralDirectory(const ReadAt& read, std::uint64_t size);

// Where the central directory begins, read from the end records alone,
// without the records themselves: what a reader that holds only the
// archive's last bytes must have before readCentralDirectory can read the
// directory. Of every end record that readCentralDirectory would try whose
// fields (and ZIP64 end record) hold together, the earliest start; none when
// there is no such record, and then readCentralDirectory fails too. An
// archive shorter than an end record, or whose last bytes cannot be read,
// fails as readCentralDirectory does.
Result<std::optional<std::uint64_t>> directoryStart(const ReadAt& read, std::uint64_t size);

// Where each record's data begins, read from its local header (with the
// header's own name and extra-field lengths), or nullopt for a record whose
// local header is damaged or missing: its data cannot be read.
//
// An entry's bytes run from its local header to the end of its compressed
// data (a data descriptor after it is not counted). Entries whose bytes
// overlap one another or the central directory would let a small archive
// unpack the same data many times over: such an archive fails with
// "zip: not a valid zip file".
Result<std::vector<std::optional<std::uint64_t>>> locateEntries(const ReadAt& read, const CentralDirectory& directory);

}  // namespace virelune
