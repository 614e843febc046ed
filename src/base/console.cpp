#include "base/console.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace virelune {

namespace {

void writeTo(int fd, std::string_view text) {
  // Ignore SIGPIPE only around our own write and put the old disposition
  // back, so the process keeps no changed global state.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction previous = {};
  const bool swapped = ::sigaction(SIGPIPE, &ignore, &previous) == 0;
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (swapped) ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace

void writeConsole(std::string_view text) { writeTo(STDOUT_FILENO, text); }

void writeConsoleError(std::string_view text) { writeTo(STDERR_FILENO, text); }

}  // namespace virelune
