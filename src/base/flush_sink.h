#pragma once
// Where the flushes of an install go. The disk's own sink hands files and
// folders to a flush queue and issues barriers with syncThroughCache; a test
// puts a recording one in its place to see which flushes and barriers an
// update asks for, which on Linux, where a barrier is one more fsync, no
// trace of the system calls can tell apart.

#include <optional>
#include <string>

#include "base/error.h"
#include "base/file_system.h"
#include "base/flush_queue.h"

namespace virelune {

class FlushSink {
 public:
  virtual ~FlushSink() = default;
  // Takes a written file over: it is flushed, then closed, perhaps on
  // another thread, while the caller goes on.
  virtual void flushFile(FileHandle file) = 0;
  // Flushes the folder at `path` so that its entries are durable, perhaps on
  // another thread.
  virtual void flushFolder(std::string path) = 0;
  // Waits until everything handed over so far is flushed; the failure of the
  // first one that failed, in the order they were handed over. A failure
  // stays reported: a run ends at it.
  [[nodiscard]] virtual Result<void> wait() = 0;
  // Flushes `file` now, on this thread, with a barrier that makes the drive
  // write out its cache (syncThroughCache): everything flushed before it is
  // then on the medium. Called once per commit, after wait().
  [[nodiscard]] virtual Result<void> barrier(const FileHandle& file) = 0;
};

// The disk's sink: `threads` flushes side by side (FlushQueue), none for
// flushes on the caller's thread, one after the other.
class DiskFlushes final : public FlushSink {
 public:
  explicit DiskFlushes(unsigned threads = 4) : queue_(threads) {}

  void flushFile(FileHandle file) override { queue_.flushFile(std::move(file)); }
  void flushFolder(std::string path) override { queue_.flushFolder(std::move(path)); }
  [[nodiscard]] Result<void> wait() override { return queue_.wait(); }
  [[nodiscard]] Result<void> barrier(const FileHandle& file) override { return syncThroughCache(file); }

 private:
  FlushQueue queue_;
};

// `given`, or else the disk's sink, made in `own` with `threads`: what an
// update uses when its caller hands it no sink.
inline FlushSink& givenOrDisk(FlushSink* given, std::optional<DiskFlushes>& own, unsigned threads = 4) {
  if (given != nullptr) return *given;
  return own.emplace(threads);
}

}  // namespace virelune
