/*
 * One thread polls the listening socket and a wake pipe, and starts a serving thread for each
 * connection it accepts. The mutex guards the stopping flag and the connection list. Shutdown
 * relies on its order: set the flag, wake all waiters, join the accepting thread so the list is
 * final, then shut down and join the connections.
 */
#include "support/loopback_acceptor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support/close_on_exec.h"
#include "support/server_process.h"

namespace virelune::testing {

LoopbackAcceptor::LoopbackAcceptor(int port, Serve serve) : serve_(std::move(serve)) {
  const LoopbackListener listener = listenOnLoopback(port);
  listenFd_ = listener.fd;
  port_ = listener.port;
  if (pipeCloseOnExec(wakeFds_) != 0) {
    // errno is saved before close() can change it. The destructor does not run when a constructor
    // throws, so the socket is closed here.
    const int error = errno;
    ::close(listenFd_);
    throw std::runtime_error(std::string("test server: cannot make a pipe: ") + std::strerror(error));
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackAcceptor::~LoopbackAcceptor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  // The accepting thread polls the pipe without reading this byte, so the pipe stays readable for
  // the serving threads that poll it too.
  const char wake = 0;
  (void)!::write(wakeFds_[1], &wake, 1);
  acceptor_.join();
  // No connection can be added now.
  for (const auto& connection : connections_) ::shutdown(connection->fd, SHUT_RDWR);
  for (const auto& connection : connections_) {
    // The join comes before the close, so the descriptor number cannot be reused while its thread
    // still works with it.
    connection->thread.join();
    ::close(connection->fd);
  }
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

int LoopbackAcceptor::connectionCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(connections_.size());
}

bool LoopbackAcceptor::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // wait_for returns the flag's value, hence the negation; if the stop came first, this returns
  // false at once.
  return !stopped_.wait_for(lock, delay, [this] { return stopping_; });
}

void LoopbackAcceptor::acceptLoop() {
  while (true) {
    pollfd watched[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    const int fd = acceptCloseOnExec(listenFd_);
    if (fd < 0) continue;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    Connection& connection = *connections_.emplace_back(std::make_unique<Connection>());
    connection.fd = fd;
    connection.thread = std::thread([this, fd] {
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
      serve_(fd);
    });
  }
}

}  // namespace virelune::testing
