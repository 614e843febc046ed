#pragma once
// The index of a ZIP archive: one text line per entry, saying what the entry
// is (a file with its mode, size, CRC-32 and SHA-256, a link with its target,
// or a folder) under its path. A publisher serves one beside each archive, so
// that a launcher can fetch only the entries that changed and check each
// against a hash the signed manifest vouches for; the launcher keeps one per
// installed component, of exactly what it installed, to reuse unchanged files
// and to find a damaged install at start with status queries alone.
//
//   virelune-index 1
//   F<tab><644|755><tab><size><tab><crc32: 8 hex><tab><sha256: 64 hex><tab><path>
//   L<tab><target><tab><path>
//   D<tab><path>
//
// Owns no state: the format's rules, its reading and its writing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace virelune {

// The first line of every index.
inline constexpr std::string_view indexHeader = "virelune-index 1";

// An index larger than this is refused unread: it is read whole into
// memory, and 16 MiB lists some hundred thousand entries.
inline constexpr std::size_t maxIndexBytes = 16 * 1024 * 1024;

// The suffix of an archive's published index: "<archive URL>.index".
inline constexpr std::string_view indexSuffix = ".index";

struct IndexEntry {
  enum class Kind { file, link, folder };
  Kind kind = Kind::file;
  // Files: 0644 or 0755, the only two modes an index records.
  std::uint32_t mode = 0644;
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
  std::string sha256;  // files: 64 lower-case hex digits
  std::string target;  // links: the target as stored
  std::string path;

  bool operator==(const IndexEntry&) const = default;
};

struct ArchiveIndex {
  std::vector<IndexEntry> entries;  // in the order of the lines

  bool operator==(const ArchiveIndex&) const = default;
};

// Whether `text` may stand as an index's path or link target: not empty,
// and free of tabs, line feeds and every other control byte (below 0x20,
// and 0x7f), which would break the line or hide in a console.
bool isIndexableText(std::string_view text);

// Parses index text. Fails with "index: <what>" (naming the line) on
// anything that is not exactly the format: a missing or other header, an
// unknown kind, a field count that does not fit the kind, a mode other than
// 644 or 755, a size that is no decimal length, a CRC-32 that is not 8 hex
// digits or a SHA-256 that is not 64 (either case, kept lower-cased), a path
// or target that isIndexableText refuses, a line end other than a line feed,
// or text over maxIndexBytes. The last line may end without a line feed.
Result<ArchiveIndex> parseIndex(std::string_view text);

// The text of `index`, every line ending in a line feed. Entries are
// written as they stand: the caller gives paths and targets that
// isIndexableText accepts.
std::string formatIndex(const ArchiveIndex& index);

// The entry's line without its line feed.
std::string indexLine(const IndexEntry& entry);

// The mode an index records for a file of `mode`: 0755 when any execute
// bit is set, 0644 otherwise.
constexpr std::uint32_t indexedMode(std::uint32_t mode) { return (mode & 0111) != 0 ? 0755 : 0644; }

}  // namespace virelune
