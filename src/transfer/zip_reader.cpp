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

// libzip reads headers a few bytes at a time; those reads, and the data of
// small entries that follow their headers, are served from one window of the
// file read at once. Reads at least this large go straight to the file.
constexpr std::size_t cacheSize = 128 * 1024;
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

// The archive file as libzip sees it: a seekable source whose reads are
// pread(2) calls at a position kept here, so a seek costs no system call.
struct ArchiveFile {
  FileHandle handle;
  std::uint64_t size = 0;
  std::uint64_t position = 0;
  zip_error_t error{};
  // The file system's error behind the last failed read, handed up in place
  // of libzip's bare "read error".
  std::optional<Error> readError;
  std::unique_ptr<unsigned char[]> cache;
  std::uint64_t cacheStart = 0;
  std::size_t cacheLength = 0;
};

void ArchiveFileDeleter::operator()(ArchiveFile* file) const {
  zip_error_fini(&file->error);
  delete file;
}

void InflaterEnd::operator()(z_stream* stream) const {
  inflateEnd(stream);
  delete stream;
}

namespace {

// Reads up to `length` bytes at `offset`, fewer only at the end of the file.
Result<std::size_t> readFully(ArchiveFile& file, unsigned char* into, std::size_t length,
                              std::uint64_t offset) {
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

// Reads through the cache window: small reads are copied out of it, refilling
// it from `offset` when they fall outside; large reads bypass it.
Result<std::size_t> readAt(ArchiveFile& file, unsigned char* into, std::size_t length,
                           std::uint64_t offset) {
  if (length >= cacheSize) return readFully(file, into, length, offset);
  const bool inside = offset >= file.cacheStart &&
                      offset + length <= file.cacheStart + file.cacheLength;
  if (!inside) {
    Result<std::size_t> filled = readFully(file, file.cache.get(), cacheSize, offset);
    if (!filled) {
      file.cacheLength = 0;
      return filled;
    }
    file.cacheStart = offset;
    file.cacheLength = *filled;
  }
  const std::uint64_t available = file.cacheStart + file.cacheLength - offset;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, available));
  std::memcpy(into, file.cache.get() + (offset - file.cacheStart), n);
  return n;
}

zip_int64_t sourceCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  ArchiveFile& file = *static_cast<ArchiveFile*>(state);
  switch (command) {
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_SEEKABLE | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ACCEPT_EMPTY);
    case ZIP_SOURCE_OPEN:
      file.position = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      Result<std::size_t> got =
          readAt(file, static_cast<unsigned char*>(data), static_cast<std::size_t>(length), file.position);
      if (!got) {
        file.readError = got.error();
        zip_error_set(&file.error, ZIP_ER_READ, EIO);
        return -1;
      }
      file.position += *got;
      return static_cast<zip_int64_t>(*got);
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:  // the state belongs to the ZipArchive
      return 0;
    case ZIP_SOURCE_STAT: {
      zip_stat_t* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &file.error);
      if (stat == nullptr) return -1;
      zip_stat_init(stat);
      stat->size = file.size;
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&file.error, data, length);
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t to = zip_source_seek_compute_offset(file.position, file.size, data, length, &file.error);
      if (to < 0) return -1;
      file.position = static_cast<std::uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(file.position);
    case ZIP_SOURCE_ACCEPT_EMPTY:
      // An empty file is no archive, not an archive without entries.
      return 0;
    default:
      zip_error_set(&file.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The error for a failure libzip reports with `code`: the file system's own
// error when a read of the archive failed, otherwise the archive is damaged.
Error readerError(ArchiveFile& file, int code) {
  if (code == ZIP_ER_READ && file.readError) return *file.readError;
  if (code == ZIP_ER_EOF) return Error{std::string(unexpectedEof)};
  return Error{std::string(notZip)};
}

// Reads the entry's next raw bytes, from where the last read ended.
Result<void> readRaw(EntryStream& stream, unsigned char* into, std::size_t length, std::size_t& got) {
  Result<std::size_t> n = readAt(*stream.zip->file, into, length, stream.rawAt);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return fail(std::string(unexpectedEof));
  got = *n;
  stream.rawAt += got;
  stream.rawLeft -= got;
  return {};
}

// Whether the directory read here walks the same records as libzip, index
// by index: libzip names and lists the entries, this directory places them.
bool inStep(zip_t* archive, const CentralDirectory& directory) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) != directory.records.size()) return false;
  for (std::uint64_t index = 0; index < directory.records.size(); ++index) {
    const DirectoryRecord& record = directory.records[index];
    zip_stat_t stat;
    if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &stat) != 0) return false;
    // libzip hands names out as C strings.
    const std::string_view name = std::string_view(record.name).substr(0, record.name.find('\0'));
    if (stat.name == nullptr || name != stat.name || stat.size != record.size ||
        stat.comp_size != record.compressedSize || stat.crc != record.crc) {
      return false;
    }
  }
  return true;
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
  zip.file.reset(new ArchiveFile);
  ArchiveFile& file = *zip.file;
  file.handle = std::move(*handle);
  file.size = static_cast<std::uint64_t>(info.st_size);
  file.cache = std::make_unique_for_overwrite<unsigned char[]>(cacheSize);
  zip_error_init(&file.error);

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(sourceCallback, &file, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return fail(std::string(notZip));
  }
  zip.archive.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
  const int code = zip_error_code_zip(&error);
  zip_error_fini(&error);
  if (zip.archive == nullptr) {
    zip_source_free(source);
    return std::unexpected(readerError(file, code));
  }

  // libzip tells neither an entry's flags nor where its data lies: the
  // directory is read once more here, in step with libzip's entries, and the
  // entries are placed by their local headers.
  const ReadAt cached = [&file](unsigned char* into, std::size_t length, std::uint64_t offset) {
    return readAt(file, into, length, offset);
  };
  Result<CentralDirectory> directory = readCentralDirectory(
      cached, file.size, [&zip](const CentralDirectory& read) { return inStep(zip.archive.get(), read); });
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

std::uint64_t entryCount(const ZipArchive& zip) {
  const zip_int64_t count = zip_get_num_entries(zip.archive.get(), 0);
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

Result<EntryInfo> entryInfo(const ZipArchive& zip, std::uint64_t index) {
  const char* name = zip_get_name(zip.archive.get(), index, ZIP_FL_ENC_RAW);
  if (name == nullptr) return fail(std::string(notZip));
  EntryInfo info{name, false};
  zip_uint8_t host = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip.archive.get(), index, 0, &host, &attributes) != 0) {
    return fail(std::string(notZip));
  }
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
