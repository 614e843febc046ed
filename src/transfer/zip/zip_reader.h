#pragma once
// An open ZIP archive and what its entries are: the file, read through one
// window, and the entries that our own central-directory walk
// (zip_directory.h) lists and places. Reading an entry's data is
// zip_entry_stream.h's; unzip and the feed check's archive checks call both.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_system.h"
#include "transfer/zip/zip_directory.h"

// zlib's decoder state, known here by name only: its layout, and zlib's
// header, stay with the files that decode (zip_reader.cpp,
// zip_entry_stream.cpp).
struct z_stream_s;

namespace virelune {

// The failure of zlib to set up or reset its raw inflater, which only a lack
// of memory brings about; the archive and each entry stream share it.
inline constexpr std::string_view deflateStartFailure = "zip: cannot start the deflate decoder";

// Raw (compressed) entry data is read in pieces of this size.
inline constexpr std::size_t rawChunkSize = 256 * 1024;

// The type bits of a Unix mode, as the external attributes of hosts 3 and 19
// hold it in their upper half.
inline constexpr std::uint32_t unixTypeMask = 0170000;

struct InflaterEnd {
  void operator()(z_stream_s* stream) const;
};

// The archive file, with one window of it held in memory: the directory's
// records and the data of small entries are read a few bytes at a time, and
// those reads are served from the window.
struct ArchiveFile {
  FileHandle handle;
  std::uint64_t size = 0;
  std::unique_ptr<unsigned char[]> window;
  std::uint64_t windowStart = 0;
  std::size_t windowLength = 0;
};

// An open archive. Everything it holds is released when it is dropped; the
// result of closing is not looked at.
struct ZipArchive {
  ArchiveFile file;
  // Per entry, in central-directory order: its record, and where its data
  // begins (nullopt: its local header is damaged).
  std::vector<DirectoryRecord> records;
  std::vector<std::optional<std::uint64_t>> dataStarts;
  // One decoder and one buffer of raw entry data (rawChunkSize bytes),
  // reused for every entry.
  std::unique_ptr<z_stream_s, InflaterEnd> inflater;
  std::unique_ptr<unsigned char[]> raw;
};

// Opens the archive at `path` and reads its central directory. A file that
// cannot be opened or read gives the file system's error ("open <path>: ...",
// "read <path>: ..."); anything that is no ZIP archive, an empty file
// included, gives "zip: not a valid zip file", and so does an archive whose
// entries overlap one another or the central directory, and one whose tail
// holds two directories that each hold together (which of them is the
// archive would be a guess).
Result<ZipArchive> openArchive(std::string_view path);

// The number of entries in the central directory.
std::uint64_t entryCount(const ZipArchive& zip);

struct EntryInfo {
  std::string name;  // the stored bytes, no character-set conversion
  bool folder = false;
  // The Unix mode (type and permission bits) that hosts 3 (Unix) and 19
  // (macOS) record in the external attributes; 0 for other hosts. It tells a
  // link and a program (archive_plan.h's entryKind and creationMode).
  std::uint32_t unixMode = 0;
};

// The name of entry `index` and whether it is a folder: a name ending in "/",
// or external attributes that mark a directory for the host that made it.
Result<EntryInfo> entryInfo(const ZipArchive& zip, std::uint64_t index);

// Reads up to `length` bytes of the archive at `offset` into `into`, fewer
// only where the archive ends. Reads smaller than the window are served from
// it (refilled from `offset` when they fall outside); larger ones go straight
// to the file.
Result<std::size_t> readArchive(ArchiveFile& file, unsigned char* into, std::size_t length, std::uint64_t offset);

}  // namespace virelune
