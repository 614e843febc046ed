#pragma once
// The starting point of every test that talks HTTPS: a fresh test CA that is
// the only authority the client trusts (SSL_CERT_FILE points at it), no proxy
// variable set, and a loopback server certified by that CA. Whatever the
// machine's environment holds is put back when the test ends.

#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/tls_server.h"

namespace virelune::testing {

class HttpsFixture : public ::testing::Test {
 protected:
  HttpsFixture() {
    env_.set("SSL_CERT_FILE", ca_.pemFile());
    env_.unset("SSL_CERT_DIR");
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                             "NO_PROXY", "no_proxy"}) {
      env_.unset(name);
    }
  }

  TestCa ca_;
  EnvGuard env_;
  TlsServer server_{ca_};
};

}  // namespace virelune::testing
