#pragma once
// The listening half of the tests' loopback servers: accepts TCP connections
// on 127.0.0.1 and serves each on a thread of its own, with SIGPIPE blocked
// there (a client that has gone is then a plain write error) and Nagle's
// delay off (replies often go out in several small writes, which delayed
// acknowledgements would hold back). Going away, it stops everything it
// started.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace virelune::testing {

class LoopbackAcceptor {
 public:
  // Serves one accepted connection; the acceptor closes `fd` afterwards.
  using Serve = std::function<void(int fd)>;

  // Listens at `port`, or at a port the system picks when `port` is 0, and
  // hands every connection to `serve`. Throws when it cannot listen.
  LoopbackAcceptor(int port, Serve serve);
  // Stops accepting, wakes every pause and every poll on stopFd(), shuts down
  // every connection's socket (which wakes a thread blocked reading it) and
  // waits for all serving threads to end.
  ~LoopbackAcceptor();
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  int port() const { return port_; }
  // How many TCP connections were accepted.
  int connectionCount() const;
  // Waits `delay`; false when the acceptor is stopping instead.
  bool pause(std::chrono::milliseconds delay);
  // Becomes readable when the acceptor stops, for a serving thread's poll.
  int stopFd() const { return wakeFds_[0]; }

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
  };
  void acceptLoop();

  Serve serve_;
  int port_ = 0;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::thread acceptor_;
};

}  // namespace virelune::testing
