// Downloads one URL with the launcher's own component download, through a
// CONNECT proxy of its own that plays a bad network, and prints what it saw:
//  - whole:  the proxy relays every tunnel whole;
//  - cut N:  the proxy cuts every tunnel once it has carried N bytes from
//            the server; a failed download is started again, as the next
//            start of the launcher would, until it completes;
//  - stall N: the proxy stops relaying once the first tunnel has carried N
//            bytes, keeps that connection open, and tells how long after
//            its last byte the retry's tunnel was asked for.
// Prints one line of "name=value" figures: starts (runs of the download),
// tunnels, relayed (bytes the proxy carried from the server), elapsed_ms,
// waited_ms (the retry waits within those runs) and, for stall,
// stall_to_retry_ms.
//
// usage: resume_bench whole|cut|stall URL DEST [N]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transfer/download_file.h"
#include "transfer/transfer_limits.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Mode { whole, cut, stall };

struct Proxy {
  Mode mode = Mode::whole;
  std::uint64_t limit = 0;
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  int tunnels = 0;
  std::uint64_t relayed = 0;
  Clock::time_point stalledAt{};
  Clock::time_point retryAt{};
  std::vector<std::thread> threads;
};

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Little in flight, as on a real network: what a cut loses is small.
  const int receiveBuffer = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void tunnel(Proxy& proxy, int client) {
  std::string head;
  char buffer[65536];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) {
      ::close(client);
      return;
    }
    head.append(buffer, static_cast<std::size_t>(got));
  }
  const std::string prefix = "CONNECT 127.0.0.1:";
  const int port = head.starts_with(prefix) ? std::atoi(head.c_str() + prefix.size()) : 0;
  const int server = port > 0 ? connectTo(port) : -1;
  int index = 0;
  {
    std::lock_guard lock(proxy.mutex);
    index = proxy.tunnels++;
    if (index == 1 && proxy.mode == Mode::stall) proxy.retryAt = Clock::now();
  }
  const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (server < 0 || !sendAll(client, ok.data(), ok.size()) ||
      !sendAll(server, head.data() + head.find("\r\n\r\n") + 4, head.size() - head.find("\r\n\r\n") - 4)) {
    ::close(client);
    if (server >= 0) ::close(server);
    return;
  }
  std::uint64_t carried = 0;
  const bool limited = proxy.mode == Mode::cut || (proxy.mode == Mode::stall && index == 0);
  while (!proxy.stopping) {
    pollfd watched[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(watched, 2, 200) < 0) break;
    bool done = false;
    for (int side = 0; side < 2 && !done; ++side) {
      if (watched[side].revents == 0) continue;
      ssize_t got = ::recv(watched[side].fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        done = true;
        break;
      }
      bool reached = false;
      if (side == 1 && limited && carried + static_cast<std::uint64_t>(got) >= proxy.limit) {
        got = static_cast<ssize_t>(proxy.limit - carried);
        reached = true;
      }
      if (!sendAll(watched[1 - side].fd, buffer, static_cast<std::size_t>(got))) done = true;
      if (side == 1) {
        carried += static_cast<std::uint64_t>(got);
        std::lock_guard lock(proxy.mutex);
        proxy.relayed += static_cast<std::uint64_t>(got);
      }
      if (reached && proxy.mode == Mode::cut) done = true;
      if (reached && proxy.mode == Mode::stall) {
        {
          std::lock_guard lock(proxy.mutex);
          proxy.stalledAt = Clock::now();
        }
        // Holds the connection open and silent until the client gives up.
        while (!proxy.stopping && ::recv(client, buffer, sizeof buffer, 0) > 0) {
        }
        done = true;
      }
    }
    if (done) break;
  }
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
  ::close(client);
  ::close(server);
}

void startProxy(Proxy& proxy) {
  proxy.listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(proxy.listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(proxy.listener, 16) != 0 ||
      ::getsockname(proxy.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("resume_bench: proxy");
    std::exit(1);
  }
  proxy.port = ntohs(address.sin_port);
  proxy.threads.emplace_back([&proxy] {
    while (!proxy.stopping) {
      pollfd watched{proxy.listener, POLLIN, 0};
      if (::poll(&watched, 1, 200) <= 0) continue;
      const int client = ::accept(proxy.listener, nullptr, nullptr);
      if (client >= 0) std::thread([&proxy, client] { tunnel(proxy, client); }).detach();
    }
  });
}

long long msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: resume_bench whole|cut|stall URL DEST [N]\n");
    return 2;
  }
  const std::string modeName = argv[1];
  Proxy proxy;
  proxy.mode = modeName == "cut" ? Mode::cut : modeName == "stall" ? Mode::stall : Mode::whole;
  proxy.limit = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 0;
  startProxy(proxy);
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port);
  ::setenv("HTTPS_PROXY", proxyUrl.c_str(), 1);

  const std::string url = argv[2];
  const std::string dest = argv[3];
  const auto start = Clock::now();
  int starts = 0;
  int tunnelsBefore = 0;
  long long waited = 0;
  virelune::Result<void> result = virelune::fail("not run");
  while (starts < 20) {
    ++starts;
    result = virelune::downloadComponent({url, "bench", "", {}}, dest);
    // The waits of this run: one fewer than its tunnels.
    int tunnels = 0;
    {
      std::lock_guard lock(proxy.mutex);
      tunnels = proxy.tunnels;
    }
    const int retries = tunnels - tunnelsBefore - 1;
    for (int i = 0; i < retries; ++i) waited += virelune::firstRetryWait().count() << i;
    tunnelsBefore = tunnels;
    if (result || proxy.mode == Mode::stall) break;
  }
  const auto end = Clock::now();
  proxy.stopping = true;
  for (std::thread& thread : proxy.threads) thread.join();
  // The tunnels' threads see the flag within their 200 ms poll.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::lock_guard lock(proxy.mutex);
  std::printf("result=%s starts=%d tunnels=%d relayed=%llu elapsed_ms=%lld waited_ms=%lld", result ? "ok" : "failed",
              starts, proxy.tunnels, static_cast<unsigned long long>(proxy.relayed), msBetween(start, end), waited);
  if (proxy.mode == Mode::stall) std::printf(" stall_to_retry_ms=%lld", msBetween(proxy.stalledAt, proxy.retryAt));
  std::printf("\n");
  if (!result) std::fprintf(stderr, "resume_bench: %s\n", result.error().message.c_str());
  return result ? 0 : 1;
}
