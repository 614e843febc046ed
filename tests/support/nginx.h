#pragma once
// A real HTTP/2 server on loopback (nginx, run in the foreground as a child)
// serving a static folder over TLS, with a certificate from a test CA. Our own
// test server speaks HTTP/1.1 only; this one offers h2 in the handshake, so a
// test can see the client take it.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace virelune::testing {

class NginxServer {
 public:
  // Starts nginx with a certificate issued by `ca` and waits until it accepts
  // connections. `serverConfig` goes into the server block as it is (for
  // example a location of the test's own). Fails the test by exception when
  // nginx is not installed or does not come up.
  explicit NginxServer(const TestCa& ca, const std::string& serverConfig = {});
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // The folder served as the site's root; tests put files in it.
  std::string root() const { return dir_ / "www"; }
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path) const;
  int port() const { return port_; }
  // The access log, one "<protocol> <status> <uri>" line per request, for
  // example "HTTP/2.0 404 /missing". nginx writes a line after the response
  // has gone out, so this waits up to `limit` for `lines` lines.
  std::vector<std::string> accessLog(std::size_t lines, std::chrono::milliseconds limit) const;

 private:
  TempDir dir_;
  int port_ = 0;
  ServerProcess process_;  // declared last: stopped before the folder goes
};

}  // namespace virelune::testing
