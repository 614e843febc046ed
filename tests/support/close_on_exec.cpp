#include "support/close_on_exec.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace virelune::testing {
namespace {

#ifndef SOCK_CLOEXEC
// Marks `fd` close-on-exec; on failure closes it and returns -1, keeping the
// error of fcntl in errno.
int markCloseOnExec(int fd) {
  if (fd < 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0) return fd;
  const int error = errno;
  ::close(fd);
  errno = error;
  return -1;
}
#endif

}  // namespace

int pipeCloseOnExec(int ends[2]) {
  if (::pipe(ends) != 0) return -1;
  for (const int end : {ends[0], ends[1]}) {
    if (::fcntl(end, F_SETFD, FD_CLOEXEC) != 0) {
      const int error = errno;
      ::close(ends[0]);
      ::close(ends[1]);
      errno = error;
      return -1;
    }
  }
  return 0;
}

// The systems that have SOCK_CLOEXEC also have accept4, which takes it.
int socketCloseOnExec(int domain, int type, int protocol) {
#ifdef SOCK_CLOEXEC
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
#else
  return markCloseOnExec(::socket(domain, type, protocol));
#endif
}

int acceptCloseOnExec(int listenFd) {
#ifdef SOCK_CLOEXEC
  return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
#else
  return markCloseOnExec(::accept(listenFd, nullptr, nullptr));
#endif
}

}  // namespace virelune::testing
