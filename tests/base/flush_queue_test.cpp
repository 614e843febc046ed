#include "base/flush_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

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
