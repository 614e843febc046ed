#include "base/folder_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/scope_guard.h"
#include "support/descriptors_exhausted.h"
#include "support/temp_dir.h"

namespace virelune {
namespace {

using testing::DescriptorsExhausted;
using testing::TempDir;

// Whether some other holder has the folder locked: a fresh descriptor of it
// cannot take the lock without waiting. flock locks belong to the open
// folder description, so this works within one process too.
bool lockedElsewhere(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  ScopeGuard closeFd([&] { ::close(fd); });
  return ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

TEST(LockFolder, HoldsTheLockWhileTheHandleLivesAndAddsNothing) {
  TempDir dir;
  int waits = 0;
  {
    Result<FileHandle> lock = lockFolder(dir.path(), [&] { ++waits; });
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_EQ(waits, 0);
    EXPECT_TRUE(lockedElsewhere(dir.path()));
    // A program started while the lock is held must not inherit it.
    EXPECT_NE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC, 0);
    Result<std::vector<DirEntry>> entries = listDir(dir.path());
    ASSERT_TRUE(entries);
    EXPECT_TRUE(entries->empty()) << "the lock left a file behind";
  }
  EXPECT_FALSE(lockedElsewhere(dir.path()));
}

// A second taker says so once, then waits until the holder lets go.
TEST(LockFolder, WaitsForTheHolderAfterSayingSo) {
  TempDir dir;
  const int holder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  std::promise<void> saidSo;
  std::future<void> waiting = saidSo.get_future();
  std::atomic<bool> released = false;
  int waits = 0;
  bool releasedBeforeLocked = false;
  Result<FileHandle> lock = fail("not done");
  std::thread taker([&] {
    lock = lockFolder(dir.path(), [&] {
      if (++waits == 1) saidSo.set_value();
    });
    releasedBeforeLocked = released;
  });
  const bool announced = waiting.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  released = true;
  ::close(holder);
  taker.join();

  ASSERT_TRUE(announced) << "the taker never said it waits";
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_EQ(waits, 1);
  EXPECT_TRUE(releasedBeforeLocked) << "the taker did not wait for the holder";
  EXPECT_TRUE(lockedElsewhere(dir.path()));
}

// Any failure other than another holder gives an error and holds nothing,
// so the caller can go on without the lock. Locking is refused through the
// seam: the file systems here all support flock.
TEST(LockFolder, FailsWithoutWaitingOnAnythingButAHolder) {
  struct Answer {
    int rc;
    int error;
  };
  struct Case {
    std::string name;
    std::vector<Answer> answers;  // what each flock call returns, in turn
    std::string error;            // after "flock <folder>: "; "" for the lock held
    int waits;
  };
  const std::vector<Case> cases = {
      {"free", {{0, 0}}, "", 0},
      {"locks not available", {{-1, ENOLCK}}, "No locks available", 0},
      {"locks not supported", {{-1, EOPNOTSUPP}}, "Operation not supported", 0},
      {"held, then refused while waiting", {{-1, EWOULDBLOCK}, {-1, ENOLCK}}, "No locks available", 1},
      {"held, the wait interrupted twice, then free", {{-1, EWOULDBLOCK}, {-1, EINTR}, {-1, EINTR}, {0, 0}}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<int> operations;
    const FlockCall scripted = [&](int, int operation) {
      const Answer answer = c.answers.at(operations.size());
      operations.push_back(operation);
      errno = answer.error;
      return answer.rc;
    };
    int waits = 0;
    const Result<FileHandle> lock = lockFolder(dir.path(), [&] { ++waits; }, scripted);

    if (c.error.empty()) {
      EXPECT_TRUE(lock) << lock.error().message;
    } else {
      ASSERT_FALSE(lock);
      EXPECT_EQ(lock.error().message, "flock " + dir.path() + ": " + c.error);
    }
    EXPECT_EQ(waits, c.waits);
    ASSERT_EQ(operations.size(), c.answers.size());
    EXPECT_EQ(operations.front(), LOCK_EX | LOCK_NB);
    for (std::size_t i = 1; i < operations.size(); ++i) EXPECT_EQ(operations[i], LOCK_EX) << "call " << i;
  }
}

// The folder itself cannot be opened: the same, with the open's error.
TEST(LockFolder, FailsWhenTheFolderCannotBeOpened) {
  TempDir dir;
  const std::string file = dir / "a-file";
  testing::writeFile(file, "");
  const std::string missing = dir / "missing";
  int waits = 0;
  const auto onWait = [&] { ++waits; };

  Result<FileHandle> lock = lockFolder(file, onWait);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message, "open " + file + ": Not a directory");

  lock = lockFolder(missing, onWait);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message, "open " + missing + ": No such file or directory");

  {
    DescriptorsExhausted exhausted;
    lock = lockFolder(dir.path(), onWait);
  }
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message, "open " + dir.path() + ": Too many open files");
  EXPECT_EQ(waits, 0);
  EXPECT_FALSE(lockedElsewhere(dir.path()));
}

}  // namespace
}  // namespace virelune
