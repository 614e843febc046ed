#pragma once
// Reading a ZIP archive: our own central-directory walk (zip_directory.h)
// lists the entries and places their data; the stored and deflate data are
// decoded here, in large pieces, and every entry's size and CRC-32 are
// verified while it is read.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_system.h"
#include "transfer/zip_directory.h"

namespace virelune {

struct InflaterEnd {
  void operator()(z_stream* stream) const;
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
  // One decoder and one buffer of raw entry data, reused for every entry.
  std::unique_ptr<z_stream, InflaterEnd> inflater;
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
  // (macOS) record in the external attributes; 0 for other hosts. Extraction
  // applies none of it; it tells what the archive meant an entry to be.
  std::uint32_t unixMode = 0;
};

// The name of entry `index` and whether it is a folder: a name ending in "/",
// or external attributes that mark a directory for the host that made it.
Result<EntryInfo> entryInfo(const ZipArchive& zip, std::uint64_t index);

// The decoded data of one entry, being read. It borrows the archive's decoder
// and buffer, so one entry of an archive is read at a time.
struct EntryStream {
  ZipArchive* zip = nullptr;
  bool deflated = false;
  std::uint64_t size = 0;         // recorded uncompressed size
  std::uint64_t rawAt = 0;        // where the stored bytes not yet read begin
  std::uint64_t rawLeft = 0;      // stored bytes not yet read from the archive
  std::uint32_t recordedCrc = 0;
  bool checkCrc = true;
  std::uint32_t crc = 0;          // of the data handed out so far
  std::uint64_t produced = 0;     // bytes handed out so far
  bool decoded = false;           // the decoder has met the end of the deflate data
  bool finished = false;          // the end was reached and verified
};

// Opens entry `index` for reading its decoded data. Only the stored and deflate
// methods are read; any other fails here with
// "zip: unsupported compression algorithm". A damaged local header gives
// "zip: not a valid zip file".
Result<EntryStream> openEntry(ZipArchive& zip, std::uint64_t index);

// Reads the next piece of the entry's data into `out` and returns its length;
// 0 means the end of the data, reached and verified. Data beyond the recorded
// size is never handed out: meeting it fails with "zip: not a valid zip file".
// At the end, less data than recorded fails with "unexpected EOF" and a CRC-32
// that differs from the recorded one with "zip: checksum error" (not compared
// when the recorded CRC-32 is 0 and the entry has no data descriptor).
Result<std::size_t> readEntry(EntryStream& stream, std::span<char> out);

}  // namespace virelune
