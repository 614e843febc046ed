#pragma once
// The limits on establishing a connection: 30 s until it stands (the TCP
// connection, and through a proxy also its tunnel), then 10 s for the TLS
// handshake, in a shipped build (a test build sets shorter ones). libcurl has one limit for all of it, so the phases
// are told apart here, from what its callbacks report. Once the connection is ready for the request nothing limits how
// long the server may take.
//
// Owns: when the request started, the sockets opened for it, when one of
// them was first seen connected, whether a proxy tunnel was asked for and
// when it stood, and whether the connection is ready for the request.

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "transfer/https/https_options.h"

#if !defined(VIRELUNE_CONNECT_LIMIT_MS) || !defined(VIRELUNE_HANDSHAKE_LIMIT_MS)
#error "VIRELUNE_CONNECT_LIMIT_MS and VIRELUNE_HANDSHAKE_LIMIT_MS must be defined by the build"
#endif

namespace virelune {

// Fixed when the launcher is built (the CMake cache strings of the same
// names), like the manifest URL: nothing at run time changes them.
inline constexpr std::chrono::milliseconds connectLimit{VIRELUNE_CONNECT_LIMIT_MS};
inline constexpr std::chrono::milliseconds handshakeLimit{VIRELUNE_HANDSHAKE_LIMIT_MS};

struct ConnectPhases {
  using Clock = std::chrono::steady_clock;

  Clock::time_point started = Clock::now();
  std::vector<curl_socket_t> sockets;
  std::optional<Clock::time_point> connectedAt;
  bool tunnelRequested = false;
  std::optional<Clock::time_point> tunnelAt;
  bool connectionReady = false;
};

// Hands libcurl the callbacks that report to `phases` (which must outlive
// the request), and its own connect limit as a backstop.
void watchConnectPhases(OptionSetter& options, ConnectPhases& phases);

// The cause the request must end with when a limit has passed:
// "connection timed out" or "TLS handshake timeout"; nothing while the
// connection is within its limits or ready. Notes the phase the connection
// has reached on the handle `easy`, so it is called before every wait.
std::optional<std::string_view> connectLimitPassed(ConnectPhases& phases, CURL* easy);

}  // namespace virelune
