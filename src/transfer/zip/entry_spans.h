#pragma once
// Which bytes of an archive to fetch, as ranges, to read some of its entries
// without the rest: first its last bytes (the end records), then its central
// directory when that begins earlier, then each needed entry from its local
// header to whatever comes next. An entry's local header is the only part of
// it the central directory does not describe, so a span always starts there.
//
// Owns no state: rules over offsets.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "transfer/zip/zip_directory.h"

namespace virelune {

// The bytes [first, end) of an archive.
struct ByteSpan {
  std::uint64_t first = 0;
  std::uint64_t end = 0;  // one past the last byte

  std::uint64_t size() const { return end - first; }
  bool operator==(const ByteSpan&) const = default;
};

// The length of an archive's tail: an end record with the longest comment
// (65,557 bytes), and the ZIP64 locator and end record before it.
inline constexpr std::uint64_t archiveTailSize = 65633;

// Two spans of entries closer than this are fetched as one: a request costs
// more than the bytes of a small gap.
inline constexpr std::uint64_t joinedGapBelow = 65536;

// The last archiveTailSize bytes of an archive of `size` bytes, or all of
// them when it is smaller.
ByteSpan archiveTail(std::uint64_t size);

// The bytes before `fetchedFrom` that the end records in the image `read`
// (whose bytes from `fetchedFrom` to `size` are in) say the central
// directory begins at (directoryStart): [start, fetchedFrom), or none when
// the directory begins at `fetchedFrom` or later, or no end record names
// one. Fails only as directoryStart fails.
Result<std::optional<ByteSpan>> directorySpan(const ReadAt& read, std::uint64_t size, std::uint64_t fetchedFrom);

// The spans that hold the entries of `directory` at the indexes `needed`
// (any order, repeats allowed), sorted: each from its local header to the
// next local header of any record in offset order, or to the directory's
// start, cut at `fetchedFrom` (the first byte already fetched: at most the
// directory's start), and joined with its neighbour when the gap between
// them is under joinedGapBelow. An entry that lies wholly at or past
// `fetchedFrom` needs nothing; an index past the records names nothing.
std::vector<ByteSpan> entrySpans(const CentralDirectory& directory, std::span<const std::size_t> needed,
                                 std::uint64_t fetchedFrom);

// The total of the spans' lengths.
std::uint64_t spannedBytes(std::span<const ByteSpan> spans);

}  // namespace virelune
