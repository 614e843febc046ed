#include "base/flush_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "support/temp_dir.h"

namespace virelune {
namespace {

using testing::TempDir;
using testing::writeFile;

// Descriptors this process has open now: a flushed file must be closed.
int openDescriptors() {
  int count = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++count;
  }
  return count;
}

// The same results whether the flushes run on threads of their own, on one,
// or on the caller's thread (where the system refuses threads): every file
// handed over is flushed and closed, a queue of any length stays within its
// bound of open files, and the failure reported is that of the first job
// handed over that failed, whichever thread finished first. The null device
// opens but refuses a flush, as a volume without flushes would.
TEST(FlushQueue, FlushesClosesAndReportsTheFirstFailureInTheOrderHandedOver) {
  if (syncPath("/dev/null")) GTEST_SKIP() << "the null device takes a flush here";
  for (const unsigned threads : {0u, 1u, 4u}) {
    SCOPED_TRACE("threads: " + std::to_string(threads));
    TempDir dir;
    const int before = openDescriptors();
    {
      FlushQueue queue(threads, 3);
      for (int i = 0; i < 50; ++i) {
        const std::string path = dir / ("file-" + std::to_string(i));
        Result<FileHandle> file = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_TRUE(file);
        ASSERT_TRUE(writeAll(*file, "data"));
        queue.flushFile(std::move(*file));
        // At most the bound waits open, besides the queue's own.
        EXPECT_LE(openDescriptors(), before + 3);
      }
      queue.flushFolder(dir.path());
      EXPECT_TRUE(queue.wait());
      EXPECT_EQ(openDescriptors(), before);

      queue.flushFolder("/dev/null");
      queue.flushFolder(dir / "missing");
      Result<FileHandle> device = openFile("/dev/null", O_WRONLY, 0);
      ASSERT_TRUE(device);
      queue.flushFile(std::move(*device));
      const Result<void> waited = queue.wait();
      ASSERT_FALSE(waited);
      EXPECT_EQ(waited.error().message, "fsync /dev/null: Invalid argument");
    }
    EXPECT_EQ(openDescriptors(), before);
  }
}

// Flushes that wait until the test lets each one go, by the path of its
// file, and then fail naming it (or, for the fillers, succeed).
class GatedFlushes {
 public:
  Result<void> flush(const FileHandle& file) {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return open_.contains(file.path()); });
    if (file.path().ends_with("-filler")) return {};
    return fail("flush " + file.path());
  }
  void release(const std::string& path) {
    {
      std::lock_guard lock(mutex_);
      open_.insert(path);
    }
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> open_;
};

// Whatever order the failing flushes end in, the one reported is the first
// handed over: not the first to end, nor the last. Each failing flush is let
// go only once the one before it has ended: the queue holds at most as many
// files as it has flushes waiting, so a filler handed over after each release
// is taken only once that flush has ended and made room.
TEST(FlushQueue, ReportsTheFirstFailureHandedOverWhicheverEndsFirst) {
  const std::vector<std::vector<int>> endOrders = {{2, 1, 0}, {1, 0, 2}};
  for (const std::vector<int>& endOrder : endOrders) {
    SCOPED_TRACE("ending in the order " + std::to_string(endOrder[0]) + std::to_string(endOrder[1]) +
                 std::to_string(endOrder[2]));
    TempDir dir;
    GatedFlushes gates;
    const auto fileAt = [&](const std::string& path) {
      Result<FileHandle> file = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      EXPECT_TRUE(file) << file.error().message;
      return std::move(*file);
    };
    std::vector<std::string> fillers;
    {
      const std::size_t count = endOrder.size();
      FlushQueue queue(static_cast<unsigned>(count), count, [&](const FileHandle& file) { return gates.flush(file); });
      std::vector<std::string> failing;
      for (std::size_t i = 0; i < count; ++i) {
        failing.push_back(dir / ("job-" + std::to_string(i)));
        queue.flushFile(fileAt(failing.back()));
      }
      for (const int i : endOrder) {
        gates.release(failing[static_cast<std::size_t>(i)]);
        fillers.push_back(dir / ("after-" + std::to_string(i) + "-filler"));
        queue.flushFile(fileAt(fillers.back()));  // returns once that flush has ended
      }
      for (const std::string& filler : fillers) gates.release(filler);
      const Result<void> waited = queue.wait();
      ASSERT_FALSE(waited);
      EXPECT_EQ(waited.error().message, "flush " + failing[0]);
    }
  }
}

// The three ways to a flush name what failed as the system's tools do.
TEST(SyncPath, FailuresNameThePath) {
  if (syncPath("/dev/null")) GTEST_SKIP() << "the null device takes a flush here";
  TempDir dir;
  writeFile(dir / "file", "x");
  EXPECT_TRUE(syncPath(dir / "file"));
  EXPECT_TRUE(syncPath(dir.path()));
  EXPECT_TRUE(syncPathThroughCache(dir / "file"));
  EXPECT_TRUE(syncPaths({dir.path(), dir / "file"}));

  const Result<void> missing = syncPaths({dir.path(), dir / "missing", "/dev/null"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + dir / "missing" + ": No such file or directory");
  const Result<void> device = syncPathThroughCache("/dev/null");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message, "fsync /dev/null: Invalid argument");
}

}  // namespace
}  // namespace virelune
