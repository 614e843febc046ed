#pragma once
// The starting point of every test that talks HTTPS: a fresh test CA that is
// the only authority the client trusts (SSL_CERT_FILE points at it), no proxy
// variable set, and a loopback server certified by that CA. Whatever the
// machine's environment holds is put back when the test ends. A build whose
// client cannot be pointed at the test CA (a macOS build configured without
// VIRELUNE_TRUST_SSL_CERT_FILE) skips these tests.

#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/tls_server.h"
#include "transfer/https/certificate_trust.h"

namespace virelune::testing {

inline constexpr const char* certificateVariablesIgnored =
    "this build's HTTPS client ignores SSL_CERT_FILE, so it cannot trust the test CA "
    "(configure a macOS test build with -DVIRELUNE_TRUST_SSL_CERT_FILE=ON)";

class HttpsFixture : public ::testing::Test {
 protected:
  HttpsFixture() {
    env_.set("SSL_CERT_FILE", ca_.pemFile());
    env_.unset("SSL_CERT_DIR");
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      env_.unset(name);
    }
  }

  void SetUp() override {
    if (!certificateVariablesHonoured) GTEST_SKIP() << certificateVariablesIgnored;
  }

  TestCa ca_;
  EnvGuard env_;
  TlsServer server_{ca_};
};

}  // namespace virelune::testing
