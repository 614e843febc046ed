#include "base/flush_queue.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A named pipe serves as a gate: the queue's flush of it waits in its open
// until the test opens the other end, then fails (a pipe takes no flush),
// naming the pipe. So the test decides in which order failing flushes end.
struct Gate {
  std::string path;
  int writer = -1;

  // Lets the flush waiting on this gate go on, and waits until it has ended:
  // its reader closed, the writer's end reports an error.
  void release() {
    writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // Asking for no event, poll reports only the error, and waits for it.
    pollfd end{writer, 0, 0};
    while ((end.revents & POLLERR) == 0) {
      if (::poll(&end, 1, -1) < 0) {
        ASSERT_EQ(errno, EINTR);
      }
    }
  }
  // A flush still waiting here (a failed assertion ended the case early)
  // is let go, so that the queue's threads can end.
  ~Gate() {
    if (writer < 0) writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
};

// Whatever order the failing flushes end in, the one reported is the first
// handed over: not the first to end, nor the last.
TEST(FlushQueue, ReportsTheFirstFailureHandedOverWhicheverEndsFirst) {
  const std::vector<std::vector<int>> endOrders = {{2, 1, 0}, {1, 0, 2}};
  for (const std::vector<int>& endOrder : endOrders) {
    SCOPED_TRACE("ending in the order " + std::to_string(endOrder[0]) + std::to_string(endOrder[1]) +
                 std::to_string(endOrder[2]));
    TempDir dir;
    // A thread for each, so that every flush waits at its gate at once. The
    // gates end first, letting go of any flush still waiting.
    FlushQueue queue(static_cast<unsigned>(endOrder.size()));
    std::vector<Gate> gates(endOrder.size());
    for (std::size_t i = 0; i < gates.size(); ++i) {
      gates[i].path = dir / ("gate-" + std::to_string(i));
      ASSERT_EQ(::mkfifo(gates[i].path.c_str(), 0600), 0);
    }
    for (const Gate& gate : gates) queue.flushFolder(gate.path);
    for (const int i : endOrder) gates[static_cast<std::size_t>(i)].release();
    const Result<void> waited = queue.wait();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message, "fsync " + gates[0].path + ": Invalid argument");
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
