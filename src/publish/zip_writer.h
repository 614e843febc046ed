#pragma once
// The ZIP archives a release ships, written by us for our own reader: one
// entry per folder, file and link, in the order given, with nothing that
// depends on the machine or the moment (no extra fields but ZIP64's, one
// fixed time), so that the same tree always gives the same bytes and an
// unchanged component keeps its pin.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_flag.h"
#include "base/error.h"
#include "metadata/archive_index.h"

namespace virelune {

enum class PackedKind { folder, file, link };

// One entry to write.
struct PackedEntry {
  std::string name;  // as stored: a folder's with its trailing "/"
  PackedKind kind = PackedKind::file;
  std::string source;       // a file: where its bytes are read from
  std::string linkTarget;   // a link: its target, stored as the entry's data
  bool executable = false;  // a file: stored as 0100755 rather than 0100644
  // A file: its size when it was listed, which bounds how many files are
  // held in memory at once (the bytes stored are those read when packing).
  std::uint64_t size = 0;
};

// What was written.
struct WrittenFile {
  std::uint64_t size = 0;
  std::string sha256;  // of the whole file, lower-case hex
};

// An archive as written, and its index: one entry per entry of the
// archive, in the same order, made from the bytes as they were packed.
struct WrittenZip {
  WrittenFile file;
  ArchiveIndex index;
};

// The MS-DOS date and time of the UTC moment `seconds` after the epoch, as
// ZIP headers record it (two-second steps); moments before 1980 are 1980-01-01
// 00:00, the earliest the form can hold, and after 2107 its last day.
std::uint32_t dosDateTime(std::int64_t seconds);

// Files at least this large are deflated into a file of their own beside
// the archive rather than into memory, so that one file of any size costs a
// few MiB of memory; the archive's bytes are the same either way.
inline constexpr std::uint64_t spillFilesFrom = std::uint64_t{64} << 20;

struct ZipOptions {
  std::uint32_t dosTime = 0;  // every entry's date and time (dosDateTime)
  unsigned threads = 1;       // that deflate files side by side
  // Raised to stop: seen before each entry and between the pieces of a
  // large file.
  const CancelFlag* cancel = nullptr;
  std::uint64_t spillFrom = spillFilesFrom;
};

// Writes `entries`, in their order, as a ZIP archive to `dest` (created
// exclusively, mode 0644): folders 040755, files 0100644 or 0100755, links
// 0120777 with their target as stored data, all from a Unix host (3), all
// dated `options.dosTime`. Files are deflated at one fixed level on up to
// `options.threads` threads and stored when deflate does not shrink them;
// sizes and offsets past 32 bits take ZIP64 records. A file that changes
// while it is read fails with "<source>: changed while it was packed"; a
// raised cancel flag with "interrupted". On failure `dest` may hold a
// partial archive, which the caller removes; the files of large entries
// ("<dest>.spill-<n>") are removed on every way out. A name or link target
// that an index cannot hold (isIndexableText) fails with
// "<name>: name with a control character" or
// "<name>: link target with a control character" before anything is written.
Result<WrittenZip> writeZip(const std::vector<PackedEntry>& entries, std::string_view dest, const ZipOptions& options);

}  // namespace virelune
