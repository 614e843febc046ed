#include "support/proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <stdexcept>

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

// Reads a client's head up to its blank line into `head` and gives the port
// of its "CONNECT 127.0.0.1:<port>", having refused any other head with a
// 403; 0 when the head was refused or never came whole (`stopFd` raised, the
// client gone, 64 KiB without a blank line).
int readTunnelHead(int client, int stopFd, std::string& head) {
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() >= 65536) return 0;
    pollfd watched[2] = {{client, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(watched, 2, -1) <= 0 || watched[1].revents != 0) return 0;
    char buffer[4096];
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return 0;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  const int port = tunnelPort(head);
  if (port == 0) sendAll(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  return port;
}

// Answers the CONNECT, then carries bytes both ways until either side or
// `stopFd` ends it, or until `downstreamLimit` bytes have gone from the
// server to the client, when it cuts both; `early` are bytes the client sent
// after its head, which belong to the tunnel already.
void relay(int client, int server, int stopFd, const std::string& early, const std::function<void()>& opened,
           std::uint64_t downstreamLimit = UINT64_MAX) {
  if (!sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") || !sendAll(server, early)) return;
  opened();
  while (true) {
    pollfd watched[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(watched, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[2].revents != 0) return;
    for (int side = 0; side < 2; ++side) {
      if (watched[side].revents == 0) continue;
      char buffer[16384];
      ssize_t got = ::recv(watched[side].fd, buffer, sizeof buffer, 0);
      const bool cut = side == 1 && got > 0 && static_cast<std::uint64_t>(got) >= downstreamLimit;
      if (cut) got = static_cast<ssize_t>(downstreamLimit);
      if (side == 1 && got > 0) downstreamLimit -= static_cast<std::uint64_t>(got);
      if (got <= 0 || !sendAll(watched[1 - side].fd, std::string_view(buffer, static_cast<std::size_t>(got))) || cut) {
        // One side is gone: let the other see its end too.
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
        return;
      }
    }
  }
}

}  // namespace

SlowTunnelProxy::SlowTunnelProxy(std::chrono::milliseconds delay)
    : delay_(delay), acceptor_(0, [this](int client) { serve(client); }) {}

std::string SlowTunnelProxy::url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.port()); }

int SlowTunnelProxy::tunnelCount() const {
  std::lock_guard lock(mutex_);
  return tunnels_;
}

void SlowTunnelProxy::serve(int client) {
  std::string head;
  const int port = readTunnelHead(client, acceptor_.stopFd(), head);
  if (port <= 0) return;
  if (!acceptor_.pause(delay_)) return;
  const int server = connectToLoopback(port);
  if (server < 0) {
    sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  relay(client, server, acceptor_.stopFd(), head.substr(head.find("\r\n\r\n") + 4), [this] {
    std::lock_guard lock(mutex_);
    ++tunnels_;
  });
  ::close(server);
}

CuttingTunnelProxy::CuttingTunnelProxy(int cutPort, std::uint64_t cutAfter)
    : cutPort_(cutPort), cutAfter_(cutAfter), acceptor_(0, [this](int client) { serve(client); }) {}

std::string CuttingTunnelProxy::url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.port()); }

int CuttingTunnelProxy::cutCount() const {
  std::lock_guard lock(mutex_);
  return cuts_;
}

void CuttingTunnelProxy::serve(int client) {
  std::string head;
  const int port = readTunnelHead(client, acceptor_.stopFd(), head);
  if (port <= 0) return;
  std::uint64_t limit = UINT64_MAX;
  if (port == cutPort_) {
    std::lock_guard lock(mutex_);
    if (cuts_ == 0) limit = cutAfter_;
    ++cuts_;
  }
  const int server = connectToLoopback(port);
  if (server < 0) {
    sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  relay(
      client, server, acceptor_.stopFd(), head.substr(head.find("\r\n\r\n") + 4), [] {}, limit);
  ::close(server);
}

}  // namespace virelune::testing
