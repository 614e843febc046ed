#include "base/standard_descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "support/forked_child.h"
#include "support/temp_dir.h"

namespace virelune {
namespace {

// What the child found; each failure has its own exit code, so the parent
// can say which check failed.
enum Outcome : int {
  ok = 0,
  setUpFailed = 1,
  stepFailed = 2,
  notOnNullDevice = 10,  // + the descriptor
  notLeftAlone = 20,     // + the descriptor
  nextOpenTooLow = 30,
};

std::string describe(int status) {
  if (!WIFEXITED(status)) return "the child did not exit normally";
  const int code = WEXITSTATUS(status);
  if (code == ok) return "ok";
  if (code == setUpFailed) return "the child could not set its descriptors up";
  if (code == stepFailed) return "openStandardDescriptors failed";
  if (code >= nextOpenTooLow) return "the next open got descriptor " + std::to_string(code - nextOpenTooLow - 1);
  if (code >= notLeftAlone) return "descriptor " + std::to_string(code - notLeftAlone) + " was replaced";
  if (code >= notOnNullDevice) {
    return "closed descriptor " + std::to_string(code - notOnNullDevice) + " is not on /dev/null";
  }
  return "exit " + std::to_string(code);
}

bool onNullDevice(int fd) {
  struct stat info, null;
  return ::fstat(fd, &info) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(info.st_mode) &&
         info.st_rdev == null.st_rdev;
}

bool sameFile(int fd, const struct stat& file) {
  struct stat info;
  return ::fstat(fd, &info) == 0 && info.st_dev == file.st_dev && info.st_ino == file.st_ino;
}

// In a child process: the descriptors in `closed` closed and the others
// open on a file of the test's own, then the start-up step. Returns the
// child's exit code; only calls that are safe after fork() in a threaded
// process are made.
int checkInChild(const std::set<int>& closed, const std::string& file) {
  const int opened = ::open(file.c_str(), O_RDONLY);
  const int held = opened < 0 ? -1 : ::fcntl(opened, F_DUPFD, 10);
  struct stat heldFile;
  if (held < 0 || ::fstat(held, &heldFile) != 0) return setUpFailed;
  ::close(opened);
  for (int fd = 0; fd <= 2; ++fd) {
    const bool done = closed.contains(fd) ? (::close(fd) == 0 || errno == EBADF) : ::dup2(held, fd) == fd;
    if (!done) return setUpFailed;
  }
  ::close(held);

  if (!openStandardDescriptors()) return stepFailed;

  for (int fd = 0; fd <= 2; ++fd) {
    if (closed.contains(fd) && !onNullDevice(fd)) return notOnNullDevice + fd;
    if (!closed.contains(fd) && !sameFile(fd, heldFile)) return notLeftAlone + fd;
  }
  const int next = ::open(file.c_str(), O_RDONLY);
  if (next < 3) return nextOpenTooLow + next + 1;
  return ok;
}

TEST(OpenStandardDescriptors, FillsEveryClosedOneAndLeavesTheOthers) {
  testing::TempDir dir;
  const std::string file = dir / "open-elsewhere";
  testing::writeFile(file, "not the null device");
  const std::set<int> cases[] = {{1}, {0}, {2}, {0, 2}, {0, 1, 2}, {}};
  for (const std::set<int>& closed : cases) {
    std::string name = "closed:";
    for (const int fd : closed) name.append(" ").append(std::to_string(fd));
    SCOPED_TRACE(name);
    const Result<int> status = testing::forkedStatus([&] { return checkInChild(closed, file); });
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(describe(*status), "ok");
  }
}

}  // namespace
}  // namespace virelune
