#include "base/folder_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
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
#include "support/file_status.h"
#include "support/scoped_settings.h"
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
    const Result<FileHandle> lock = lockFolder(
        dir.path(), [&] { ++waits; }, scripted);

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

// The lock guards the folder at the path, not a folder that used to be
// there. A taker that waited while the player moved the folder away (to the
// Trash) and a later start made a new one at the path must end up holding
// the new folder, never working in it beside that start while holding the
// old one. The stand-in flock moves folders at chosen calls and otherwise
// takes real locks, or answers that a holder has it.
TEST(LockFolder, LocksTheFolderAtThePathOnceTheWaitEnds) {
  enum class Meanwhile { nothing, movedAway, movedAwayAndRemade, replacedByAFile };
  enum class Answer { held, real };
  struct Call {
    int operation;        // what the lock asks for
    Meanwhile meanwhile;  // what happens at the path during this call
    Answer answer;
  };
  struct Case {
    std::string name;
    std::vector<Call> calls;
    std::string lockedFolder;  // the marker file in the folder locked; "" for one the lock made
    std::string error;         // "" for success
    int waits;
  };
  constexpr int tryLock = LOCK_EX | LOCK_NB;
  constexpr int waitLock = LOCK_EX;
  const std::vector<Case> cases = {
      {"moved away and a new one made while waiting",
       {{tryLock, Meanwhile::nothing, Answer::held},
        {waitLock, Meanwhile::movedAwayAndRemade, Answer::real},
        {tryLock, Meanwhile::nothing, Answer::real}},
       "second",
       "",
       1},
      {"the new one held by the start that made it: waits again without saying so twice",
       {{tryLock, Meanwhile::nothing, Answer::held},
        {waitLock, Meanwhile::movedAwayAndRemade, Answer::real},
        {tryLock, Meanwhile::nothing, Answer::held},
        {waitLock, Meanwhile::nothing, Answer::real}},
       "second",
       "",
       1},
      {"moved away and nothing left: made again",
       {{tryLock, Meanwhile::nothing, Answer::held},
        {waitLock, Meanwhile::movedAway, Answer::real},
        {tryLock, Meanwhile::nothing, Answer::real}},
       "",
       "",
       1},
      {"swapped between the open and a lock that did not wait",
       {{tryLock, Meanwhile::movedAwayAndRemade, Answer::real}, {tryLock, Meanwhile::nothing, Answer::real}},
       "second",
       "",
       0},
      {"a file at the path once the wait ends",
       {{tryLock, Meanwhile::nothing, Answer::held}, {waitLock, Meanwhile::replacedByAFile, Answer::real}},
       "",
       "Not a directory",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::ScopedUmask umask(002);
    const std::string root = dir / "Virelune";
    const std::string trash = dir / "Trash";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    testing::writeFile(root + "/first", "");
    ASSERT_EQ(::mkdir(trash.c_str(), 0755), 0);

    std::vector<int> operations;
    int moves = 0;
    const FlockCall scripted = [&](int fd, int operation) {
      const Call call = c.calls.at(operations.size());
      operations.push_back(operation);
      if (call.meanwhile != Meanwhile::nothing) {
        const std::string away = trash + "/" + std::to_string(++moves);
        EXPECT_EQ(::rename(root.c_str(), away.c_str()), 0);
      }
      if (call.meanwhile == Meanwhile::movedAwayAndRemade) {
        EXPECT_EQ(::mkdir(root.c_str(), 0755), 0);
        testing::writeFile(root + "/second", "");
      }
      if (call.meanwhile == Meanwhile::replacedByAFile) testing::writeFile(root, "");
      if (call.answer == Answer::real) return ::flock(fd, operation);
      errno = EWOULDBLOCK;
      return -1;
    };
    int waits = 0;
    const Result<FileHandle> lock = lockFolder(
        root, [&] { ++waits; }, scripted);

    std::vector<int> expected;
    for (const Call& call : c.calls) expected.push_back(call.operation);
    EXPECT_EQ(operations, expected);
    EXPECT_EQ(waits, c.waits);
    // Whatever happened, the folders moved away are left unlocked.
    for (int moved = 1; moved <= moves; ++moved) {
      EXPECT_FALSE(lockedElsewhere(trash + "/" + std::to_string(moved))) << "moved folder " << moved;
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(lock);
      EXPECT_EQ(lock.error().message, "open " + root + ": " + c.error);
      continue;
    }
    ASSERT_TRUE(lock) << lock.error().message;
    struct stat held {};
    ASSERT_EQ(::fstat(lock->fd(), &held), 0);
    EXPECT_EQ(held.st_ino, testing::inodeFollowingLinks(root)) << "the lock is not on the folder at the path";
    EXPECT_TRUE(lockedElsewhere(root));
    Result<std::vector<DirEntry>> inside = listDir(root);
    ASSERT_TRUE(inside) << inside.error().message;
    std::vector<std::string> names;
    for (const DirEntry& entry : *inside) names.push_back(entry.name);
    EXPECT_EQ(names, c.lockedFolder.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.lockedFolder});
    if (c.lockedFolder.empty()) {
      EXPECT_EQ(testing::modeFollowingLinks(root), 0755) << "the folder made again";
    }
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
