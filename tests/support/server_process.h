#pragma once
// A loopback server program (a proxy, a web server) run as a child process
// for the length of a test.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace virelune::testing {

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
// A program started right after can take it; nothing holds it meanwhile, so
// it also serves as a port where a connection is refused.
int freeLoopbackPort();

// A socket listening on 127.0.0.1:`port`, or on a port the system picks when
// `port` is 0, with the port it took. A fixed port is taken again and again
// by one test after another, so it may be reused while connections a
// previous server closed linger in TIME_WAIT. Throws when it cannot listen.
struct LoopbackListener {
  int fd = -1;
  int port = 0;
};
LoopbackListener listenOnLoopback(int port);

// A TCP connection to 127.0.0.1:`port`, or -1.
int connectToLoopback(int port);

// True once something accepts TCP connections on 127.0.0.1:`port`.
bool waitForListener(int port, std::chrono::milliseconds limit);

// The path of the program `name`: the first executable of that name in the
// folders of PATH, then in the sbin and bin folders, where servers often live
// outside a user's PATH. "" when there is none.
std::string findProgram(const std::string& name);

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts `argv` with standard input from /dev/null and standard output and
  // error appended to `outputPath`. Fails the test by exception when it
  // cannot be started.
  void start(const std::vector<std::string>& argv, const std::string& outputPath);
  // True while the child has not exited.
  bool running();
  // Ends the child with SIGTERM (SIGKILL when it lingers) and reaps it.
  void stop();

 private:
  pid_t pid_ = -1;
};

}  // namespace virelune::testing
