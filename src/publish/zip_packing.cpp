#include "publish/zip_packing.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>

#include "transfer/sha256.h"
#include "transfer/zip/crc32.h"

namespace virelune {
namespace {

// zlib's own default, the level Info-ZIP's zip uses: close to the best ratio
// for a small part of the time the highest levels take.
constexpr int deflateLevel = 6;

Result<std::string> readWhole(const std::string& path) {
  // Never through a link: the walk saw a file here, and a link put in its
  // place since must not pull in what it points at.
  Result<FileHandle> file = openFile(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (!file) return std::unexpected(file.error());
  Result<std::uint64_t> size = fileSize(*file);
  if (!size) return std::unexpected(size.error());
  // One byte more than the size tells a file that grew.
  std::string bytes(*size + 1, '\0');
  std::uint64_t got = 0;
  while (got < bytes.size()) {
    Result<std::size_t> n = readAt(*file, bytes.data() + got, bytes.size() - got, got);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  if (got != *size) return fail(path + ": changed while it was packed");
  bytes.resize(got);
  return bytes;
}

Result<std::string> deflateRaw(std::string_view input) {
  z_stream stream{};
  if (deflateInit2(&stream, deflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail("deflate: cannot start");
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(input.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  // zlib counts in 32 bits: a large file goes in pieces.
  std::size_t inLeft = input.size();
  std::size_t outLeft = out.size();
  int status = Z_OK;
  while (status == Z_OK) {
    const uInt inStep = static_cast<uInt>(std::min<std::size_t>(inLeft, 1u << 30));
    const uInt outStep = static_cast<uInt>(std::min<std::size_t>(outLeft, 1u << 30));
    stream.avail_in = inStep;
    stream.avail_out = outStep;
    status = deflate(&stream, inStep == inLeft ? Z_FINISH : Z_NO_FLUSH);
    inLeft -= inStep - stream.avail_in;
    outLeft -= outStep - stream.avail_out;
    if (status == Z_BUF_ERROR && outLeft > 0) status = Z_OK;
  }
  const std::size_t written = out.size() - outLeft;
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return fail("deflate: " + std::to_string(status));
  out.resize(written);
  return out;
}

// Writes the bytes of `source` (a file read through `file` from its start)
// to `spill`, deflated unless `stored`, and tells how many went in, their
// CRC-32 and SHA-256, and how many came out.
struct Streamed {
  std::uint64_t in = 0;
  std::uint32_t crc = 0;
  std::string sha256;
  std::uint64_t out = 0;
};
Result<Streamed> streamInto(const FileHandle& file, const std::string& source, const FileHandle& spill, bool stored,
                            const CancelFlag* cancel) {
  z_stream stream{};
  if (!stored && deflateInit2(&stream, deflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail("deflate: cannot start");
  }
  struct DeflateEnd {
    z_stream* stream;
    bool active;
    ~DeflateEnd() {
      if (active) deflateEnd(stream);
    }
  } end{&stream, !stored};
  std::string in(pieceSize, '\0');
  std::string out(pieceSize, '\0');
  Streamed streamed;
  Sha256 hash;
  for (bool last = false; !last;) {
    if (cancelRequested(cancel)) return fail(cancelledCause);
    Result<std::size_t> n = readAt(file, in.data(), in.size(), streamed.in);
    if (!n) return std::unexpected(n.error());
    last = *n == 0;
    streamed.in += *n;
    streamed.crc = updateCrc32(streamed.crc, reinterpret_cast<const unsigned char*>(in.data()), *n);
    hash.update(std::string_view(in.data(), *n));
    if (stored) {
      if (Result<void> w = writeAll(spill, std::string_view(in.data(), *n)); !w) return std::unexpected(w.error());
      streamed.out += *n;
      continue;
    }
    stream.next_in = reinterpret_cast<Bytef*>(in.data());
    stream.avail_in = static_cast<uInt>(*n);
    int status = Z_OK;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(out.data());
      stream.avail_out = static_cast<uInt>(out.size());
      status = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      if (status == Z_STREAM_ERROR) return fail("deflate: " + source);
      const std::size_t produced = out.size() - stream.avail_out;
      if (Result<void> w = writeAll(spill, std::string_view(out.data(), produced)); !w) {
        return std::unexpected(w.error());
      }
      streamed.out += produced;
    } while (stream.avail_out == 0 || (last && status != Z_STREAM_END));
  }
  streamed.sha256 = toHex(hash.finish());
  return streamed;
}

// A large file deflated (or, when that does not shrink it, copied) into a
// spill file at `spillPath`, a piece at a time.
Result<PackedData> packLarge(const PackedEntry& entry, const std::string& spillPath, const CancelFlag* cancel) {
  Result<FileHandle> file = openFile(entry.source, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (!file) return std::unexpected(file.error());
  adviseSequentialReads(*file);
  Result<std::uint64_t> size = fileSize(*file);
  if (!size) return std::unexpected(size.error());
  PackedData data;
  data.spill = SpillFile(spillPath);
  Result<FileHandle> spill = createFresh(spillPath, O_WRONLY, 0600);
  if (!spill) return std::unexpected(spill.error());
  Result<Streamed> deflated = streamInto(*file, entry.source, *spill, false, cancel);
  if (!deflated) return std::unexpected(deflated.error());
  if (deflated->in != *size) return fail(entry.source + ": changed while it was packed");
  data.size = deflated->in;
  data.crc = deflated->crc;
  data.sha256 = std::move(deflated->sha256);
  data.method = deflatedMethod;
  data.compressedSize = deflated->out;
  if (deflated->out >= deflated->in) {
    spill = createFresh(spillPath, O_WRONLY, 0600);
    if (!spill) return std::unexpected(spill.error());
    Result<Streamed> copied = streamInto(*file, entry.source, *spill, true, cancel);
    if (!copied) return std::unexpected(copied.error());
    if (copied->in != data.size || copied->crc != data.crc || copied->sha256 != data.sha256) {
      return fail(entry.source + ": changed while it was packed");
    }
    data.method = storedMethod;
    data.compressedSize = copied->out;
  }
  if (Result<void> closed = closeFile(*spill); !closed) return std::unexpected(closed.error());
  return data;
}

}  // namespace

Result<PackedData> packData(const PackedEntry& entry, const std::string& spillPath, const ZipOptions& options) {
  PackedData data;
  if (entry.kind == PackedKind::folder) return data;
  if (entry.kind == PackedKind::file && entry.size >= options.spillFrom) {
    return packLarge(entry, spillPath, options.cancel);
  }
  std::string raw;
  if (entry.kind == PackedKind::link) {
    raw = entry.linkTarget;
  } else {
    Result<std::string> read = readWhole(entry.source);
    if (!read) return std::unexpected(read.error());
    raw = std::move(*read);
  }
  data.size = raw.size();
  data.crc = updateCrc32(0, reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  Sha256 hash;
  hash.update(raw);
  data.sha256 = toHex(hash.finish());
  if (entry.kind == PackedKind::file && !raw.empty()) {
    Result<std::string> deflated = deflateRaw(raw);
    if (!deflated) return std::unexpected(deflated.error());
    if (deflated->size() < raw.size()) {
      data.method = deflatedMethod;
      data.bytes = std::move(*deflated);
      data.compressedSize = data.bytes.size();
      return data;
    }
  }
  data.bytes = std::move(raw);
  data.compressedSize = data.bytes.size();
  return data;
}

}  // namespace virelune
