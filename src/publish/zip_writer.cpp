#include "publish/zip_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/file_system.h"
#include "base/text.h"
#include "publish/zip_packing.h"
#include "publish/zip_records.h"
#include "transfer/sha256.h"

namespace virelune {
namespace {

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

namespace {

Result<void> checkIndexable(const std::vector<PackedEntry>& entries) {
  for (const PackedEntry& entry : entries) {
    if (!isIndexableText(entry.name)) return fail(printableText(entry.name) + ": name with a control character");
    if (entry.kind == PackedKind::link && !isIndexableText(entry.linkTarget)) {
      return fail(printableText(entry.name) + ": link target with a control character");
    }
  }
  return {};
}

// The index line of `entry`, packed as `data`.
IndexEntry indexEntryOf(const PackedEntry& entry, const PackedData& data) {
  IndexEntry indexed;
  indexed.path = entry.name;
  switch (entry.kind) {
    case PackedKind::folder:
      indexed.kind = IndexEntry::Kind::folder;
      break;
    case PackedKind::link:
      indexed.kind = IndexEntry::Kind::link;
      indexed.target = entry.linkTarget;
      break;
    case PackedKind::file:
      indexed.kind = IndexEntry::Kind::file;
      indexed.mode = entry.executable ? 0755 : 0644;
      indexed.size = data.size;
      indexed.crc32 = data.crc;
      indexed.sha256 = data.sha256;
      break;
  }
  return indexed;
}

}  // namespace

Result<WrittenZip> writeZip(const std::vector<PackedEntry>& entries, std::string_view dest, const ZipOptions& options) {
  const std::uint32_t dosTime = options.dosTime;
  const CancelFlag* cancel = options.cancel;
  // The index lists every entry on a line of its own.
  if (Result<void> indexable = checkIndexable(entries); !indexable) return std::unexpected(indexable.error());
  WrittenZip written;
  written.index.entries.reserve(entries.size());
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
      written.index.entries.push_back(indexEntryOf(entries[i], *data));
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
  Result<WrittenFile> finished = out.finish();
  if (!finished) return std::unexpected(finished.error());
  written.file = std::move(*finished);
  return written;
}

}  // namespace virelune
