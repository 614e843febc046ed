#include "support/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "support/close_on_exec.h"

namespace virelune::testing {

TinyProxy::TinyProxy() {
  const std::string program = findProgram("tinyproxy");
  if (program.empty()) {
    throw std::runtime_error("tinyproxy is not installed (scripts/install-deps installs it); the proxy tests need it");
  }
  port_ = freeLoopbackPort();
  // No ConnectPort line: CONNECT is then allowed to any port, and the test
  // servers' ports are ephemeral.
  const std::string config = "Port " + std::to_string(port_) +
                             "\n"
                             "Listen 127.0.0.1\n"
                             "Allow 127.0.0.1\n"
                             "Timeout 30\n"
                             "MaxClients 16\n"
                             "DisableViaHeader Yes\n"
                             "LogLevel Connect\n"
                             "LogFile \"" +
                             (dir_ / "proxy.log") + "\"\n";
  writeFile(dir_ / "proxy.conf", config);
  process_.start({program, "-d", "-c", dir_ / "proxy.conf"}, dir_ / "output.txt");
  if (!waitForListener(port_, std::chrono::seconds(10))) {
    throw std::runtime_error("tinyproxy did not start listening; its output: " + readFile(dir_ / "output.txt") +
                             readFile(dir_ / "proxy.log"));
  }
}

std::string TinyProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

int TinyProxy::connectCount(int targetPort) const {
  // The proxy logs "Request (file descriptor N): CONNECT host:port HTTP/1.1"
  // before it opens the tunnel, so the line is there once a request that
  // went through it has been answered.
  const std::string wanted = "CONNECT 127.0.0.1:" + std::to_string(targetPort) + " ";
  std::istringstream log(readFile(dir_ / "proxy.log"));
  int count = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("Request (") != std::string::npos && line.find(wanted) != std::string::npos) ++count;
  }
  return count;
}

struct SlowTunnelProxy::Connection {
  int client = -1;
  int server = -1;
  std::thread thread;
};

namespace {

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), 0);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// The port of "CONNECT 127.0.0.1:<port> HTTP/1.1", or 0 for any other head.
int tunnelPort(const std::string& head) {
  const std::string prefix = "CONNECT 127.0.0.1:";
  if (!head.starts_with(prefix)) return 0;
  return std::atoi(head.c_str() + prefix.size());
}

}  // namespace

SlowTunnelProxy::SlowTunnelProxy(std::chrono::milliseconds delay) : delay_(delay) {
  const LoopbackListener listener = listenOnLoopback(0);
  listenFd_ = listener.fd;
  port_ = listener.port;
  if (pipeCloseOnExec(wakeFds_) != 0) {
    const int error = errno;
    ::close(listenFd_);
    throw std::runtime_error(std::string("test proxy: cannot make a pipe: ") + std::strerror(error));
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

SlowTunnelProxy::~SlowTunnelProxy() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  const char wake = 0;
  (void)!::write(wakeFds_[1], &wake, 1);
  acceptor_.join();
  // The wake pipe stays readable, which ends every relay; a connection still
  // waiting out its delay sees `stopping_`.
  for (const auto& connection : connections_) {
    connection->thread.join();
    ::close(connection->client);
    if (connection->server >= 0) ::close(connection->server);
  }
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

std::string SlowTunnelProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

int SlowTunnelProxy::tunnelCount() const {
  std::lock_guard lock(mutex_);
  return tunnels_;
}

void SlowTunnelProxy::acceptLoop() {
  while (true) {
    pollfd watched[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    const int fd = acceptCloseOnExec(listenFd_);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    Connection& connection = *connections_.emplace_back(std::make_unique<Connection>());
    connection.client = fd;
    connection.thread = std::thread([this, &connection] { serve(connection); });
  }
}

void SlowTunnelProxy::serve(Connection& connection) {
  // A client that has gone would raise SIGPIPE on the next write; blocked in
  // this thread alone, it is a plain write error here.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd watched[2] = {{connection.client, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(watched, 2, -1) <= 0 || watched[1].revents != 0) return;
    char buffer[4096];
    const ssize_t got = ::recv(connection.client, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  const int port = tunnelPort(head);
  if (port == 0) {
    sendAll(connection.client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  {
    std::unique_lock lock(mutex_);
    if (stopped_.wait_for(lock, delay_, [this] { return stopping_; })) return;
  }
  connection.server = connectToLoopback(port);
  if (connection.server < 0) {
    sendAll(connection.client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    ++tunnels_;
  }
  // Bytes the client sent after its head belong to the tunnel already.
  const std::string early = head.substr(head.find("\r\n\r\n") + 4);
  if (!sendAll(connection.client, "HTTP/1.1 200 Connection established\r\n\r\n") ||
      !sendAll(connection.server, early)) {
    return;
  }
  while (true) {
    pollfd watched[3] = {{connection.client, POLLIN, 0}, {connection.server, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(watched, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[2].revents != 0) return;
    for (int side = 0; side < 2; ++side) {
      if (watched[side].revents == 0) continue;
      char buffer[16384];
      const ssize_t got = ::recv(watched[side].fd, buffer, sizeof buffer, 0);
      if (got <= 0 || !sendAll(watched[1 - side].fd, std::string_view(buffer, static_cast<std::size_t>(got)))) {
        // One side is gone: let the other see its end too.
        ::shutdown(connection.client, SHUT_RDWR);
        ::shutdown(connection.server, SHUT_RDWR);
        return;
      }
    }
  }
}

}  // namespace virelune::testing
