#include "support/proxy.h"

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

}  // namespace virelune::testing
