#include "transfer/zip/zip_reader.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace virelune {
namespace {

// The directory's records, and the data of small entries that follow their
// headers, are read a few bytes at a time; those reads are served from one
// window of the file read at once. Reads at least this large go straight to
// the file.
constexpr std::size_t windowSize = 128 * 1024;

// Hosts of the version-made-by field whose external attributes are read.
constexpr std::uint8_t hostMsDos = 0;
constexpr std::uint8_t hostUnix = 3;
constexpr std::uint8_t hostNtfs = 11;
constexpr std::uint8_t hostVfat = 14;
constexpr std::uint8_t hostMacOs = 19;
constexpr std::uint32_t unixDirectory = 0040000;
constexpr std::uint32_t msDosDirectory = 0x10;

// Reads up to `length` bytes at `offset`, fewer only at the end of the file.
// Nothing is asked of the system at or past the end.
Result<std::size_t> readFully(const ArchiveFile& file, unsigned char* into, std::size_t length, std::uint64_t offset) {
  if (offset >= file.size) return 0;
  return readAt(file.handle, into, static_cast<std::size_t>(std::min<std::uint64_t>(length, file.size - offset)),
                offset);
}

}  // namespace

void InflaterEnd::operator()(z_stream_s* stream) const {
  inflateEnd(stream);
  delete stream;
}

Result<std::size_t> readArchive(ArchiveFile& file, unsigned char* into, std::size_t length, std::uint64_t offset) {
  if (length >= windowSize) return readFully(file, into, length, offset);
  const bool inside = offset >= file.windowStart && offset + length <= file.windowStart + file.windowLength;
  if (!inside) {
    Result<std::size_t> filled = readFully(file, file.window.get(), windowSize, offset);
    if (!filled) {
      file.windowLength = 0;
      return filled;
    }
    file.windowStart = offset;
    file.windowLength = *filled;
  }
  const std::uint64_t available = file.windowStart + file.windowLength - offset;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, available));
  std::memcpy(into, file.window.get() + (offset - file.windowStart), n);
  return n;
}

Result<ZipArchive> openArchive(std::string_view path) {
  Result<FileHandle> handle = openFile(path, O_RDONLY, 0);
  if (!handle) return std::unexpected(handle.error());
  Result<std::uint64_t> size = fileSize(*handle);
  if (!size) return std::unexpected(size.error());
  // The archive is read front to back, entry after entry.
  adviseSequentialReads(*handle);

  ZipArchive zip;
  ArchiveFile& file = zip.file;
  file.handle = std::move(*handle);
  file.size = *size;
  file.window = std::make_unique_for_overwrite<unsigned char[]>(windowSize);

  const ReadAt windowed = [&file](unsigned char* into, std::size_t length, std::uint64_t offset) {
    return readArchive(file, into, length, offset);
  };
  Result<CentralDirectory> directory = readCentralDirectory(windowed, file.size);
  if (!directory) return std::unexpected(directory.error());
  // Local headers lie all over the archive; each is read on its own rather
  // than through the window, which serves reads that follow one another.
  const ReadAt direct = [&file](unsigned char* into, std::size_t length, std::uint64_t offset) {
    return readFully(file, into, length, offset);
  };
  Result<std::vector<std::optional<std::uint64_t>>> dataStarts = locateEntries(direct, *directory);
  if (!dataStarts) return std::unexpected(dataStarts.error());
  zip.records = std::move(directory->records);
  zip.dataStarts = std::move(*dataStarts);

  zip.inflater.reset(new z_stream{});
  if (inflateInit2(zip.inflater.get(), -MAX_WBITS) != Z_OK) {
    // Nothing to end: drop the stream without inflateEnd.
    delete zip.inflater.release();
    return fail(std::string(deflateStartFailure));
  }
  zip.raw = std::make_unique_for_overwrite<unsigned char[]>(rawChunkSize);
  return zip;
}

std::uint64_t entryCount(const ZipArchive& zip) { return zip.records.size(); }

Result<EntryInfo> entryInfo(const ZipArchive& zip, std::uint64_t index) {
  if (index >= zip.records.size()) return fail(std::string(notZipError));
  const DirectoryRecord& record = zip.records[index];
  // A name ends at its first NUL byte, as every C-string reader of the
  // directory takes it.
  EntryInfo info{record.name.substr(0, record.name.find('\0')), false};
  const std::uint8_t host = static_cast<std::uint8_t>(record.madeBy >> 8);
  const std::uint32_t attributes = record.externalAttributes;
  if (host == hostUnix || host == hostMacOs) info.unixMode = attributes >> 16;
  if (!info.name.empty() && info.name.back() == '/') {
    info.folder = true;
  } else if (host == hostUnix || host == hostMacOs) {
    info.folder = ((attributes >> 16) & unixTypeMask) == unixDirectory;
  } else if (host == hostMsDos || host == hostNtfs || host == hostVfat) {
    info.folder = (attributes & msDosDirectory) != 0;
  }
  return info;
}

}  // namespace virelune
