#pragma once
// Flushing many written files to the disk without waiting for each in turn.
// A writer that makes a tree of files (the extraction) hands each finished
// file over and goes on with the next while a few threads of this queue
// flush the last ones. File systems merge flushes that arrive together into
// one journal commit, so flushing side by side costs little more than the
// writing itself, where flushing one file after the other would cost a
// commit per file.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/file_system.h"

namespace virelune {

// How a file handed over is flushed; syncFile unless a test stands in one
// of its own, to choose when each flush ends and how.
using FileFlush = std::function<Result<void>(const FileHandle&)>;

class FlushQueue {
 public:
  // At most `threads` flushes run at once, and at most `pending` files wait
  // open for theirs: handing over one more waits for a place, so a tree of
  // any size keeps a bounded number of descriptors open. Where the system
  // refuses a thread, the files are flushed on the caller's thread instead.
  explicit FlushQueue(unsigned threads = 4, std::size_t pending = 64, FileFlush flush = {});
  // Waits for every flush handed over; their results are dropped (a caller
  // that cares asks wait() first).
  ~FlushQueue();
  FlushQueue(const FlushQueue&) = delete;
  FlushQueue& operator=(const FlushQueue&) = delete;

  // Takes `file` over: it is flushed (syncFile), then closed; the result of
  // closing is not looked at.
  void flushFile(FileHandle file);
  // Flushes the folder at `path` (syncPath), so that its entries are durable.
  void flushFolder(std::string path);
  // Waits until everything handed over so far is flushed, and gives the
  // failure of the first one that failed, in the order they were handed
  // over, so the result does not depend on which thread came first.
  Result<void> wait();

 private:
  struct Job {
    std::uint64_t order = 0;
    FileHandle file;     // a file to flush and close, or
    std::string folder;  // a folder to flush by its path
  };

  void enqueue(Job job);
  Result<void> flushJob(Job& job) const;
  void work();
  void noteResult(std::uint64_t order, Result<void> result);

  std::mutex mutex_;
  std::condition_variable jobQueued_;  // a job or the end is there for the threads
  std::condition_variable jobDone_;    // a flush ended: room for a file, or wait() may be done
  std::deque<Job> jobs_;
  std::size_t pendingLimit_;
  FileFlush flush_;
  std::uint64_t handedOver_ = 0;
  std::uint64_t finished_ = 0;
  std::optional<std::uint64_t> firstFailedOrder_;
  std::optional<Error> firstFailure_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace virelune
