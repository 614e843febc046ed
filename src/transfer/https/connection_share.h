#pragma once
// Connections, TLS sessions and name lookups kept between requests that run
// one after another (the ranges of one archive), so that a run of them pays
// for one connection and one handshake instead of one each.
//
// Owns: libcurl's share handle. Requests that use it must run one at a time
// (it takes no locks), and it must outlive every response they give.

#include <memory>

namespace virelune {

class ConnectionShare {
 public:
  ConnectionShare();
  ~ConnectionShare();
  ConnectionShare(const ConnectionShare&) = delete;
  ConnectionShare& operator=(const ConnectionShare&) = delete;

  // libcurl's share handle (a CURLSH*), for the client; null when libcurl
  // could not make one, and then requests share nothing.
  void* handle() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace virelune
