/*
 * Checks `writeConsole` from outside, by giving a child process a chosen standard output and
 * judging what arrives and how the child ends. The first test forks by hand, because the parent
 * has to read the pipe while the child writes. The others go through `inChild`, which turns the
 * child's fate into text such as "exit 0". Bodies return their own small codes, so a failed
 * comparison shows which check inside the child went wrong.
 */
#include "base/console.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "support/forked_child.h"

namespace virelune {
namespace {

// WEXITSTATUS and WTERMSIG mean something only after the matching test, hence the order. A child
// that returned 3 gives "exit 3".
std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + ::strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// How a child process whose standard output is what `setUp` makes of it
// ended after running `body`: "exit 0" when all went well.
std::string inChild(const std::function<void()>& setUp, const std::function<int()>& body) {
  const Result<int> status = testing::forkedStatus([&] {
    setUp();
    return body();
  });
  // When no status could be had, the error text is returned instead. It can't equal "exit 0", so
  // the caller's comparison fails and prints the reason.
  return status ? describeStatus(*status) : status.error().message;
}

TEST(WriteConsole, WritesTheBytesExactly) {
  // Larger than a pipe holds, with every byte value including NUL.
  std::string payload;
  // 251 does not divide a power of two, so a lost or repeated block shifts the pattern: 4096 % 251
  // is 80.
  for (int i = 0; i < (1 << 20) + 77; ++i) payload.push_back(static_cast<char>(i % 251));
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    FAIL() << "fork: " << std::strerror(error);
  }
  if (pid == 0) {
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[0]);
    ::close(ends[1]);
    writeConsole("");
    writeConsole(payload);
    writeConsole("tail\n");
    ::_exit(0);
  }
  ::close(ends[1]);
  // Reading must come before waitpid. The child blocks once the pipe is full, so waiting first
  // would hang both sides.
  std::string got;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    // Zero means every write end is closed, which is why the parent gave up its own copy first.
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeStatus(status);
  ASSERT_EQ(got.size(), payload.size() + 5);
  // EXPECT_TRUE keeps a mismatch from printing two strings of a megabyte each.
  EXPECT_TRUE(got == payload + "tail\n");
}

// Standard output is a pipe nobody reads any more.
void pipeWithoutReader() {
  int ends[2];
  // Exit code 10 differs from the codes of the test bodies, so a failed setup is recognisable.
  if (::pipe(ends) != 0) ::_exit(10);
  ::close(ends[0]);
  ::dup2(ends[1], STDOUT_FILENO);
  ::close(ends[1]);
}

// `volatile sig_atomic_t` is the type a signal handler may portably write.
volatile sig_atomic_t handlerCalls = 0;
void countSignal(int) { handlerCalls = handlerCalls + 1; }

TEST(WriteConsole, SurvivesAPipeWhoseReaderIsGone) {
  const std::string ended = inChild(pipeWithoutReader, [] {
    ::signal(SIGPIPE, SIG_DFL);
    // With SIGPIPE at its default action, an unguarded write here would kill the child, and
    // `inChild` would report the signal instead of "exit 0".
    writeConsole("Checking for updates...\n");
    writeConsole(std::string(200000, 'x'));
    // The default action is back in place afterwards.
    struct sigaction now = {};
    ::sigaction(SIGPIPE, nullptr, &now);
    return now.sa_handler == SIG_DFL ? 0 : 3;
  });
  EXPECT_EQ(ended, "exit 0");
}

TEST(WriteConsole, LeavesTheProcessSignalHandlerAlone) {
  const std::string ended = inChild(pipeWithoutReader, [] {
    struct sigaction mine = {};
    mine.sa_handler = countSignal;
    sigemptyset(&mine.sa_mask);
    ::sigaction(SIGPIPE, &mine, nullptr);
    writeConsole("line\n");
    struct sigaction now = {};
    ::sigaction(SIGPIPE, nullptr, &now);
    if (now.sa_handler != countSignal) return 3;
    // 3 means the handler was replaced, 4 that it was kept but ran during the write.
    return handlerCalls == 0 ? 0 : 4;
  });
  EXPECT_EQ(ended, "exit 0");
}

TEST(WriteConsole, SurvivesAClosedStandardOutput) {
  const std::string ended = inChild([] { ::close(STDOUT_FILENO); },
                                    [] {
                                      writeConsole("nobody sees this\n");
                                      return 0;
                                    });
  EXPECT_EQ(ended, "exit 0");
}

}  // namespace
}  // namespace virelune
