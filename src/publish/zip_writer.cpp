#include "publish/zip_writer.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "base/file_system.h"
#include "transfer/sha256.h"
#include "transfer/zip/crc32.h"

namespace virelune {
namespace {

constexpr std::uint32_t localSignature = 0x04034b50;
constexpr std::uint32_t centralSignature = 0x02014b50;
constexpr std::uint32_t endSignature = 0x06054b50;
constexpr std::uint32_t zip64EndSignature = 0x06064b50;
constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;
constexpr std::uint64_t full32 = 0xffffffff;
constexpr std::uint64_t full16 = 0xffff;
constexpr std::uint16_t unixHost = 3;
constexpr std::uint16_t storedMethod = 0;
constexpr std::uint16_t deflatedMethod = 8;
// The versions needed to extract: 2.0 for deflate and folders, 4.5 for
// ZIP64 records.
constexpr std::uint16_t plainVersion = 20;
constexpr std::uint16_t zip64Version = 45;
// zlib's own default, the level Info-ZIP's zip uses: close to the best ratio
// for a small part of the time the highest levels take.
constexpr int deflateLevel = 6;
constexpr std::uint32_t msdosFolderBit = 0x10;

void put16(std::string& out, std::uint64_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
}
void put32(std::string& out, std::uint64_t value) {
  put16(out, value & 0xffff);
  put16(out, (value >> 16) & 0xffff);
}
void put64(std::string& out, std::uint64_t value) {
  put32(out, value & full32);
  put32(out, value >> 32);
}

std::uint32_t modeOf(const PackedEntry& entry) {
  switch (entry.kind) {
    case PackedKind::folder:
      return 040755;
    case PackedKind::link:
      return 0120777;
    case PackedKind::file:
      break;
  }
  return entry.executable ? 0100755 : 0100644;
}

// A file of our own that goes with the value that owns it.
class SpillFile {
 public:
  SpillFile() = default;
  explicit SpillFile(std::string path) : path_(std::move(path)) {}
  SpillFile(SpillFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  SpillFile& operator=(SpillFile&& other) noexcept {
    std::swap(path_, other.path_);
    return *this;
  }
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile() {
    if (!path_.empty()) (void)removeEntry(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An entry's data as it goes into the archive: in memory, or for a large
// file in its spill file.
struct PackedData {
  std::uint16_t method = storedMethod;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint64_t compressedSize = 0;
  std::string bytes;  // stored or deflated, unless spilled
  SpillFile spill;
};

constexpr std::size_t pieceSize = 1 << 20;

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
// CRC-32 and how many came out.
struct Streamed {
  std::uint64_t in = 0;
  std::uint32_t crc = 0;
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
  for (bool last = false; !last;) {
    if (cancelRequested(cancel)) return fail(cancelledCause);
    Result<std::size_t> n = readAt(file, in.data(), in.size(), streamed.in);
    if (!n) return std::unexpected(n.error());
    last = *n == 0;
    streamed.in += *n;
    streamed.crc = updateCrc32(streamed.crc, reinterpret_cast<const unsigned char*>(in.data()), *n);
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
  data.method = deflatedMethod;
  data.compressedSize = deflated->out;
  if (deflated->out >= deflated->in) {
    spill = createFresh(spillPath, O_WRONLY, 0600);
    if (!spill) return std::unexpected(spill.error());
    Result<Streamed> copied = streamInto(*file, entry.source, *spill, true, cancel);
    if (!copied) return std::unexpected(copied.error());
    if (copied->in != data.size || copied->crc != data.crc) {
      return fail(entry.source + ": changed while it was packed");
    }
    data.method = storedMethod;
    data.compressedSize = copied->out;
  }
  if (Result<void> closed = closeFile(*spill); !closed) return std::unexpected(closed.error());
  return data;
}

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

// The archive file, written through a buffer and hashed on the way.
class ArchiveOut {
 public:
  explicit ArchiveOut(FileHandle file) : file_(std::move(file)) {}

  Result<void> write(std::string_view bytes) {
    hash_.update(bytes);
    offset_ += bytes.size();
    buffer_ += bytes;
    if (buffer_.size() < (1u << 20)) return {};
    return flush();
  }
  Result<void> flush() {
    Result<void> done = writeAll(file_, buffer_);
    buffer_.clear();
    return done;
  }
  std::uint64_t offset() const { return offset_; }
  Result<WrittenFile> finish() {
    if (Result<void> done = flush(); !done) return std::unexpected(done.error());
    if (Result<void> closed = closeFile(file_); !closed) return std::unexpected(closed.error());
    return WrittenFile{offset_, toHex(hash_.finish())};
  }

 private:
  FileHandle file_;
  Sha256 hash_;
  std::string buffer_;
  std::uint64_t offset_ = 0;
};

struct CentralRecord {
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t offset = 0;
};

std::string localHeader(const PackedEntry& entry, const PackedData& data, std::uint32_t dosTime) {
  const bool zip64 = data.size >= full32 || data.compressedSize >= full32;
  std::string out;
  put32(out, localSignature);
  put16(out, zip64 ? zip64Version : plainVersion);
  put16(out, 0);
  put16(out, data.method);
  put32(out, dosTime);
  put32(out, data.crc);
  put32(out, zip64 ? full32 : data.compressedSize);
  put32(out, zip64 ? full32 : data.size);
  put16(out, entry.name.size());
  put16(out, zip64 ? 20 : 0);
  out += entry.name;
  if (zip64) {
    put16(out, 1);
    put16(out, 16);
    put64(out, data.size);
    put64(out, data.compressedSize);
  }
  return out;
}

std::string centralHeader(const PackedEntry& entry, const CentralRecord& record, std::uint32_t dosTime) {
  std::string extra;
  for (const std::uint64_t value : {record.size, record.compressedSize, record.offset}) {
    if (value >= full32) put64(extra, value);
  }
  const bool zip64 = !extra.empty();
  const std::uint16_t version = zip64 ? zip64Version : plainVersion;
  std::string out;
  put32(out, centralSignature);
  put16(out, (unixHost << 8) | version);
  put16(out, version);
  put16(out, 0);
  put16(out, record.method);
  put32(out, dosTime);
  put32(out, record.crc);
  put32(out, std::min(record.compressedSize, full32));
  put32(out, std::min(record.size, full32));
  put16(out, entry.name.size());
  put16(out, zip64 ? extra.size() + 4 : 0);
  put16(out, 0);  // comment
  put16(out, 0);  // disk
  put16(out, 0);  // internal attributes
  put32(out, (std::uint64_t{modeOf(entry)} << 16) | (entry.kind == PackedKind::folder ? msdosFolderBit : 0));
  put32(out, std::min(record.offset, full32));
  out += entry.name;
  if (zip64) {
    put16(out, 1);
    put16(out, extra.size());
    out += extra;
  }
  return out;
}

std::string endRecords(std::uint64_t count, std::uint64_t start, std::uint64_t length) {
  std::string out;
  if (count >= full16 || start >= full32 || length >= full32) {
    const std::uint64_t at = start + length;
    put32(out, zip64EndSignature);
    put64(out, 44);
    put16(out, (unixHost << 8) | zip64Version);
    put16(out, zip64Version);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, length);
    put64(out, start);
    put32(out, zip64LocatorSignature);
    put32(out, 0);
    put64(out, at);
    put32(out, 1);
  }
  put32(out, endSignature);
  put16(out, 0);
  put16(out, 0);
  put16(out, std::min(count, full16));
  put16(out, std::min(count, full16));
  put32(out, std::min(length, full32));
  put32(out, std::min(start, full32));
  put16(out, 0);
  return out;
}

// Entries packed on worker threads, handed to the writer in order. Workers
// run at most `ahead` entries, and about heldBytesAtMost bytes of files, in
// front of the writer, so memory holds a few entries at a time, not the
// archive; the entry the writer waits for is always packed, however large.
constexpr std::uint64_t heldBytesAtMost = std::uint64_t{512} << 20;

class PackQueue {
 public:
  PackQueue(const std::vector<PackedEntry>& entries, std::string_view dest, const ZipOptions& options)
      : entries_(entries),
        dest_(dest),
        options_(options),
        slots_(entries.size()),
        ahead_(4 * std::size_t{std::max(1u, options.threads)}) {
    for (unsigned i = 0; i < std::max(1u, options.threads); ++i) workers_.emplace_back([this] { work(); });
  }
  ~PackQueue() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }
  PackQueue(const PackQueue&) = delete;
  PackQueue& operator=(const PackQueue&) = delete;

  // The packed data of entry `i`, waiting for it; entries are taken in order.
  Result<PackedData> take(std::size_t i) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slots_[i].has_value(); });
    Result<PackedData> data = std::move(*slots_[i]);
    slots_[i].reset();
    taken_ = i + 1;
    held_ -= heldBy(i);
    lock.unlock();
    changed_.notify_all();
    return data;
  }

 private:
  void work() {
    for (;;) {
      std::size_t i = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          return stopped_ || next_ >= entries_.size() ||
                 (next_ < taken_ + ahead_ && (next_ == taken_ || held_ + heldBy(next_) <= heldBytesAtMost));
        });
        if (stopped_ || next_ >= entries_.size()) return;
        i = next_++;
        held_ += heldBy(i);
      }
      Result<PackedData> data = packData(entries_[i], dest_ + ".spill-" + std::to_string(i), options_);
      {
        std::lock_guard lock(mutex_);
        slots_[i] = std::move(data);
      }
      changed_.notify_all();
    }
  }

  // The memory entry `i` takes while it is held: a spilled file takes its
  // buffers only.
  std::uint64_t heldBy(std::size_t i) const { return entries_[i].size >= options_.spillFrom ? 0 : entries_[i].size; }

  const std::vector<PackedEntry>& entries_;
  const std::string dest_;
  const ZipOptions& options_;
  std::vector<std::optional<Result<PackedData>>> slots_;
  const std::size_t ahead_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_ = 0;
  std::size_t taken_ = 0;
  std::uint64_t held_ = 0;  // sizes of the files started and not yet taken
  bool stopped_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace

std::uint32_t dosDateTime(std::int64_t seconds) {
  constexpr std::int64_t earliest = 315532800;  // 1980-01-01T00:00:00Z
  const std::time_t at = static_cast<std::time_t>(std::max(seconds, earliest));
  std::tm utc{};
  gmtime_r(&at, &utc);
  if (utc.tm_year + 1900 > 2107)
    return (std::uint32_t{127} << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
  const std::uint32_t date = (static_cast<std::uint32_t>(utc.tm_year + 1900 - 1980) << 9) |
                             (static_cast<std::uint32_t>(utc.tm_mon + 1) << 5) |
                             static_cast<std::uint32_t>(utc.tm_mday);
  const std::uint32_t time = (static_cast<std::uint32_t>(utc.tm_hour) << 11) |
                             (static_cast<std::uint32_t>(utc.tm_min) << 5) | static_cast<std::uint32_t>(utc.tm_sec / 2);
  return (date << 16) | time;
}

// Appends the spill file of `data` to the archive.
Result<void> copySpill(ArchiveOut& out, const PackedData& data, const CancelFlag* cancel) {
  Result<FileHandle> file = openFile(data.spill.path(), O_RDONLY | O_CLOEXEC, 0);
  if (!file) return std::unexpected(file.error());
  adviseSequentialReads(*file);
  std::string piece(pieceSize, '\0');
  std::uint64_t copied = 0;
  for (;;) {
    if (cancelRequested(cancel)) return fail(cancelledCause);
    Result<std::size_t> n = readUpTo(*file, piece.data(), piece.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    copied += *n;
    if (Result<void> w = out.write(std::string_view(piece.data(), *n)); !w) return w;
  }
  if (copied != data.compressedSize) return fail(data.spill.path() + ": changed while it was packed");
  return {};
}

Result<WrittenFile> writeZip(const std::vector<PackedEntry>& entries, std::string_view dest,
                             const ZipOptions& options) {
  const std::uint32_t dosTime = options.dosTime;
  const CancelFlag* cancel = options.cancel;
  Result<FileHandle> file = createFresh(dest, O_WRONLY, 0644);
  if (!file) return std::unexpected(file.error());
  ArchiveOut out(std::move(*file));
  std::vector<CentralRecord> records;
  records.reserve(entries.size());
  {
    PackQueue queue(entries, dest, options);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (cancelRequested(cancel)) return fail(cancelledCause);
      Result<PackedData> data = queue.take(i);
      if (!data) return std::unexpected(data.error());
      records.push_back({data->method, data->crc, data->size, data->compressedSize, out.offset()});
      if (Result<void> w = out.write(localHeader(entries[i], *data, dosTime)); !w) return std::unexpected(w.error());
      Result<void> w = data->spill.path().empty() ? out.write(data->bytes) : copySpill(out, *data, cancel);
      if (!w) return std::unexpected(w.error());
    }
  }
  const std::uint64_t start = out.offset();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (Result<void> w = out.write(centralHeader(entries[i], records[i], dosTime)); !w) {
      return std::unexpected(w.error());
    }
  }
  if (Result<void> w = out.write(endRecords(entries.size(), start, out.offset() - start)); !w) {
    return std::unexpected(w.error());
  }
  return out.finish();
}

}  // namespace virelune
