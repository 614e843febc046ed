#pragma once
// A real HTTP proxy on loopback (tinyproxy, run in the foreground as a child)
// for the tests of HTTPS_PROXY and NO_PROXY. An https request through it is a
// CONNECT tunnel, which the proxy logs, so a test can tell whether a request
// went through it.

#include <string>

#include "support/server_process.h"
#include "support/temp_dir.h"

namespace virelune::testing {

class TinyProxy {
 public:
  // Starts the proxy and waits until it accepts connections. Fails the test
  // by exception when tinyproxy is not installed (scripts/install-deps
  // installs it) or does not come up.
  TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", the form HTTPS_PROXY takes.
  std::string url() const;
  // How many CONNECT requests for 127.0.0.1:`targetPort` the proxy logged.
  int connectCount(int targetPort) const;

 private:
  TempDir dir_;
  int port_ = 0;
  ServerProcess process_;  // declared last: stopped before the folder goes
};

}  // namespace virelune::testing
