/*
 * Forks, runs the body in the child and hands the parent the raw wait status, which callers decode
 * with WIFEXITED and its relatives.
 */
#include "support/forked_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace virelune::testing {

Result<int> forkedStatus(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) ::_exit(body());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // EINTR only means a signal interrupted the wait, so it starts again.
    if (errno != EINTR) return fail(std::string("waitpid: ") + std::strerror(errno));
  }
  return status;
}

}  // namespace virelune::testing
