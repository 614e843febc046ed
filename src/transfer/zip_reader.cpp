#include "transfer/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/file_system.h"
#include "transfer/crc32.h"

namespace virelune {
namespace {

constexpr std::string_view notZip = "zip: not a valid zip file";
constexpr std::string_view unexpectedEof = "unexpected EOF";
constexpr std::string_view checksumError = "zip: checksum error";
constexpr std::string_view unsupportedMethod = "zip: unsupported compression algorithm";

// The directory's records, and the data of small entries that follow their
// headers, are read a few bytes at a time; those reads are served from one
// window of the file read at once. Reads at least this large go straight to
// the file.
constexpr std::size_t windowSize = 128 * 1024;
// Raw (compressed) entry data is read in pieces of this size.
constexpr std::size_t rawChunk = 256 * 1024;

constexpr std::uint16_t dataDescriptorFlag = 0x0008;
constexpr std::uint16_t methodStore = 0;
constexpr std::uint16_t methodDeflate = 8;

// Hosts of the version-made-by field whose external attributes are read.
constexpr std::uint8_t hostMsDos = 0;
constexpr std::uint8_t hostUnix = 3;
constexpr std::uint8_t hostNtfs = 11;
constexpr std::uint8_t hostVfat = 14;
constexpr std::uint8_t hostMacOs = 19;
constexpr std::uint32_t unixTypeMask = 0170000;
constexpr std::uint32_t unixDirectory = 0040000;
constexpr std::uint32_t msDosDirectory = 0x10;

}  // namespace

void InflaterEnd::operator()(z_stream* stream) const {
  inflateEnd(stream);
  delete stream;
}

namespace {

// Reads up to `length` bytes at `offset`, fewer only at the end of the file.
// Nothing is read at or past the end, so every offset handed to the system
// is one the file really has.
Result<std::size_t> readFully(ArchiveFile& file, unsigned char* into, std::size_t length,
                              std::uint64_t offset) {
  if (offset >= file.size) return 0;
  length = static_cast<std::size_t>(std::min<std::uint64_t>(length, file.size - offset));
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(file.handle.fd(), into + done, length - done,
                                static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read", file.handle.path(), errno));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// Reads through the window: small reads are copied out of it, refilling it
// from `offset` when they fall outside; large reads bypass it.
Result<std::size_t> readAt(ArchiveFile& file, unsigned char* into, std::size_t length,
                           std::uint64_t offset) {
  if (length >= windowSize) return readFully(file, into, length, offset);
  const bool inside = offset >= file.windowStart &&
                      offset + length <= file.windowStart + file.windowLength;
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

// Reads the entry's next raw bytes, from where the last read ended.
Result<void> readRaw(EntryStream& stream, unsigned char* into, std::size_t length, std::size_t& got) {
  Result<std::size_t> n = readAt(stream.zip->file, into, length, stream.rawAt);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return fail(std::string(unexpectedEof));
  got = *n;
  stream.rawAt += got;
  stream.rawLeft -= got;
  return {};
}

// Decodes into `out` until it is full or the deflate data ends.
Result<std::size_t> inflateInto(EntryStream& stream, std::span<char> out) {
  z_stream& z = *stream.zip->inflater;
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  for (;;) {
    if (z.avail_in == 0 && stream.rawLeft > 0) {
      std::size_t got = 0;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(rawChunk, stream.rawLeft));
      if (auto read = readRaw(stream, stream.zip->raw.get(), want, got); !read) {
        return std::unexpected(read.error());
      }
      z.next_in = stream.zip->raw.get();
      z.avail_in = static_cast<uInt>(got);
    }
    const int status = inflate(&z, Z_NO_FLUSH);
    if (status == Z_STREAM_END) {
      stream.decoded = true;
      break;
    }
    if (status != Z_OK && status != Z_BUF_ERROR) {
      std::string message = "zip: corrupt deflate data";
      if (z.msg != nullptr) message.append(": ").append(z.msg);
      return fail(std::move(message));
    }
    if (z.avail_out == 0) break;
    if (z.avail_in == 0 && stream.rawLeft == 0) {
      // The entry's raw data is used up before the deflate data ended. What
      // was decoded goes out first; the next read reports the end.
      if (z.avail_out < out.size()) break;
      return fail(std::string(unexpectedEof));
    }
  }
  return out.size() - z.avail_out;
}

}  // namespace

Result<ZipArchive> openArchive(std::string_view path) {
  Result<FileHandle> handle = openFile(path, O_RDONLY, 0);
  if (!handle) return std::unexpected(handle.error());
  struct stat info;
  if (::fstat(handle->fd(), &info) != 0) return std::unexpected(systemError("stat", path, errno));
  // The archive is read front to back, entry after entry. (Where the hint is
  // missing, as on macOS, the system's default read-ahead serves.)
#ifdef POSIX_FADV_SEQUENTIAL
  (void)::posix_fadvise(handle->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif

  ZipArchive zip;
  ArchiveFile& file = zip.file;
  file.handle = std::move(*handle);
  file.size = static_cast<std::uint64_t>(info.st_size);
  file.window = std::make_unique_for_overwrite<unsigned char[]>(windowSize);

  const ReadAt windowed = [&file](unsigned char* into, std::size_t length, std::uint64_t offset) {
    return readAt(file, into, length, offset);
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
    return fail("zip: cannot start the deflate decoder");
  }
  zip.raw = std::make_unique_for_overwrite<unsigned char[]>(rawChunk);
  return zip;
}

std::uint64_t entryCount(const ZipArchive& zip) { return zip.records.size(); }

Result<EntryInfo> entryInfo(const ZipArchive& zip, std::uint64_t index) {
  if (index >= zip.records.size()) return fail(std::string(notZip));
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

Result<EntryStream> openEntry(ZipArchive& zip, std::uint64_t index) {
  if (index >= zip.records.size()) return fail(std::string(notZip));
  const DirectoryRecord& record = zip.records[index];
  const std::optional<std::uint64_t> dataStart = zip.dataStarts[index];
  if (!dataStart) return fail(std::string(notZip));  // its local header is damaged
  if (record.method != methodStore && record.method != methodDeflate) return fail(std::string(unsupportedMethod));

  // Raw data: the decoding and the checks are done here, in large pieces.
  EntryStream stream;
  stream.zip = &zip;
  stream.deflated = record.method == methodDeflate;
  stream.size = record.size;
  stream.rawAt = *dataStart;
  stream.rawLeft = record.compressedSize;
  stream.recordedCrc = record.crc;
  // A recorded CRC-32 of 0 with no data descriptor means "not recorded".
  stream.checkCrc = record.crc != 0 || (record.flags & dataDescriptorFlag) != 0;
  stream.crc = 0;
  if (stream.deflated) {
    z_stream& z = *zip.inflater;
    if (inflateReset(&z) != Z_OK) return fail("zip: cannot start the deflate decoder");
    z.next_in = nullptr;
    z.avail_in = 0;
  }
  return stream;
}

Result<std::size_t> readEntry(EntryStream& stream, std::span<char> out) {
  if (stream.finished) return 0;
  if (stream.produced > stream.size) return fail(std::string(notZip));

  std::size_t got = 0;
  if (!stream.deflated) {
    if (stream.rawLeft > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), stream.rawLeft));
      if (auto read = readRaw(stream, reinterpret_cast<unsigned char*>(out.data()), want, got); !read) {
        return std::unexpected(read.error());
      }
    }
  } else if (!stream.decoded) {
    Result<std::size_t> decoded = inflateInto(stream, out);
    if (!decoded) return decoded;
    got = *decoded;
  }

  if (got == 0) {
    stream.finished = true;
    if (stream.produced < stream.size) return fail(std::string(unexpectedEof));
    if (stream.checkCrc && stream.crc != stream.recordedCrc) return fail(std::string(checksumError));
    return 0;
  }
  if (got > stream.size - stream.produced) {
    // More data than recorded: what fits goes out, the next read fails.
    got = static_cast<std::size_t>(stream.size - stream.produced);
    stream.produced = stream.size + 1;
    if (got == 0) return fail(std::string(notZip));
  } else {
    stream.produced += got;
  }
  stream.crc = updateCrc32(stream.crc, reinterpret_cast<const unsigned char*>(out.data()), got);
  return got;
}

}  // namespace virelune
