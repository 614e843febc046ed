#include "base/flush_queue.h"

#include <system_error>
#include <utility>

namespace virelune {

Result<void> FlushQueue::flushJob(Job& job) const {
  if (job.file.fd() < 0) return syncPath(job.folder);
  Result<void> synced = flush_ ? flush_(job.file) : syncFile(job.file);
  (void)closeFile(job.file);  // what close says after a flush adds nothing
  return synced;
}

FlushQueue::FlushQueue(unsigned threads, std::size_t pending, FileFlush flush)
    : pendingLimit_(pending == 0 ? 1 : pending), flush_(std::move(flush)) {
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // Fewer threads, or none: enqueue then flushes on the caller's thread.
  }
}

FlushQueue::~FlushQueue() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  jobQueued_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void FlushQueue::flushFile(FileHandle file) {
  Job job;
  job.file = std::move(file);
  enqueue(std::move(job));
}

void FlushQueue::flushFolder(std::string path) {
  Job job;
  job.folder = std::move(path);
  enqueue(std::move(job));
}

void FlushQueue::enqueue(Job job) {
  std::unique_lock lock(mutex_);
  job.order = handedOver_++;
  if (threads_.empty()) {
    lock.unlock();
    const std::uint64_t order = job.order;
    Result<void> result = flushJob(job);
    noteResult(order, std::move(result));
    return;
  }
  jobDone_.wait(lock, [this] { return handedOver_ - 1 - finished_ < pendingLimit_; });
  jobs_.push_back(std::move(job));
  lock.unlock();
  jobQueued_.notify_one();
}

void FlushQueue::work() {
  for (;;) {
    std::unique_lock lock(mutex_);
    // Queued flushes are done even when the queue is closing: a file handed
    // over is flushed or the destructor would leave it unflushed and open.
    jobQueued_.wait(lock, [this] { return !jobs_.empty() || closing_; });
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    Result<void> result = flushJob(job);
    noteResult(job.order, std::move(result));
  }
}

void FlushQueue::noteResult(std::uint64_t order, Result<void> result) {
  {
    std::lock_guard lock(mutex_);
    if (!result && (!firstFailedOrder_ || order < *firstFailedOrder_)) {
      firstFailedOrder_ = order;
      firstFailure_ = std::move(result.error());
    }
    ++finished_;
  }
  jobDone_.notify_all();
}

Result<void> FlushQueue::wait() {
  std::unique_lock lock(mutex_);
  jobDone_.wait(lock, [this] { return finished_ == handedOver_; });
  if (firstFailure_) return std::unexpected(*firstFailure_);
  return {};
}

}  // namespace virelune
