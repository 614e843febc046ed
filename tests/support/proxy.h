#pragma once
// A real HTTP proxy on loopback (tinyproxy, run in the foreground as a child)
// for the tests of HTTPS_PROXY and NO_PROXY. An https request through it is a
// CONNECT tunnel, which the proxy logs, so a test can tell whether a request
// went through it.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "support/loopback_acceptor.h"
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

// A CONNECT proxy of the tests' own on loopback, for what a real proxy does
// only on a bad day: it answers each CONNECT only after `delay`, as a proxy
// does that takes long to reach the server, then relays bytes both ways until
// either side closes. It opens tunnels to 127.0.0.1 only.
class SlowTunnelProxy {
 public:
  explicit SlowTunnelProxy(std::chrono::milliseconds delay);
  SlowTunnelProxy(const SlowTunnelProxy&) = delete;
  SlowTunnelProxy& operator=(const SlowTunnelProxy&) = delete;

  // "http://127.0.0.1:<port>", the form HTTPS_PROXY takes.
  std::string url() const;
  // How many tunnels it opened (CONNECTs answered with 200).
  int tunnelCount() const;

 private:
  void serve(int client);

  std::chrono::milliseconds delay_;
  mutable std::mutex mutex_;
  int tunnels_ = 0;
  LoopbackAcceptor acceptor_;  // last: stopped first, while the rest still stands
};

// A CONNECT proxy of the tests' own that cuts a connection in the middle, as
// a bad network does: the first tunnel it opens to 127.0.0.1:`cutPort` is
// ended (both sides, without a word) once `cutAfter` bytes have gone from
// the server to the client. Every other tunnel is relayed whole.
class CuttingTunnelProxy {
 public:
  CuttingTunnelProxy(int cutPort, std::uint64_t cutAfter);
  CuttingTunnelProxy(const CuttingTunnelProxy&) = delete;
  CuttingTunnelProxy& operator=(const CuttingTunnelProxy&) = delete;

  // "http://127.0.0.1:<port>", the form HTTPS_PROXY takes.
  std::string url() const;
  // How many tunnels to `cutPort` it opened (the first one cut).
  int cutCount() const;

 private:
  void serve(int client);

  int cutPort_;
  std::uint64_t cutAfter_;
  mutable std::mutex mutex_;
  int cuts_ = 0;
  LoopbackAcceptor acceptor_;  // last: stopped first, while the rest still stands
};

}  // namespace virelune::testing
