#include "transfer/zip/zip_entry_stream.h"

#include <zlib.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "transfer/zip/crc32.h"

namespace virelune {
namespace {

constexpr std::string_view checksumError = "zip: checksum error";
constexpr std::string_view unsupportedMethod = "zip: unsupported compression algorithm";

constexpr std::uint16_t dataDescriptorFlag = 0x0008;
constexpr std::uint16_t methodStore = 0;
constexpr std::uint16_t methodDeflate = 8;

// Reads the entry's next raw bytes, from where the last read ended.
Result<void> readRaw(EntryStream& stream, unsigned char* into, std::size_t length, std::size_t& got) {
  Result<std::size_t> n = readArchive(stream.zip->file, into, length, stream.rawAt);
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
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(rawChunkSize, stream.rawLeft));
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

Result<EntryStream> openEntry(ZipArchive& zip, std::uint64_t index) {
  if (index >= zip.records.size()) return fail(std::string(notZipError));
  const DirectoryRecord& record = zip.records[index];
  const std::optional<std::uint64_t> dataStart = zip.dataStarts[index];
  if (!dataStart) return fail(std::string(notZipError));  // its local header is damaged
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
    if (inflateReset(&z) != Z_OK) return fail(std::string(deflateStartFailure));
    z.next_in = nullptr;
    z.avail_in = 0;
  }
  return stream;
}

Result<std::size_t> readEntry(EntryStream& stream, std::span<char> out) {
  if (stream.state == EntryStream::State::finished) return 0;
  if (stream.state == EntryStream::State::overran) return fail(std::string(notZipError));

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
    stream.state = EntryStream::State::finished;
    if (stream.produced < stream.size) return fail(std::string(unexpectedEof));
    if (stream.checkCrc && stream.crc != stream.recordedCrc) return fail(std::string(checksumError));
    return 0;
  }
  if (got > stream.size - stream.produced) {
    // More data than recorded: what fits goes out, the next read fails.
    got = static_cast<std::size_t>(stream.size - stream.produced);
    stream.state = EntryStream::State::overran;
    if (got == 0) return fail(std::string(notZipError));
  }
  stream.produced += got;
  stream.crc = updateCrc32(stream.crc, reinterpret_cast<const unsigned char*>(out.data()), got);
  return got;
}

}  // namespace virelune
