#include "transfer/https/connect_phases.h"

#include <sys/socket.h>

namespace virelune {
namespace {

using Clock = ConnectPhases::Clock;

// libcurl's own limit, which covers both phases, only as a backstop behind
// them: 45 s in a shipped build.
constexpr auto backstop = connectLimit + handshakeLimit + std::chrono::seconds(5);

int onSocketOpened(void* user, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<ConnectPhases*>(user)->sockets.push_back(socket);
  return CURL_SOCKOPT_OK;
}

// libcurl reports here, among other things, every head it sends. A CONNECT
// sent before the connection is ready asks a proxy for a tunnel: from then on
// the connection stands only once the proxy has opened the tunnel.
int onDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  auto& phases = *static_cast<ConnectPhases*>(user);
  if (type == CURLINFO_HEADER_OUT && !phases.connectionReady && std::string_view(data, size).starts_with("CONNECT ")) {
    phases.tunnelRequested = true;
  }
  return 0;
}

// Called once the connection is ready and the request is about to be sent.
int onConnectionReady(void* user, char*, char*, int, int) {
  static_cast<ConnectPhases*>(user)->connectionReady = true;
  return CURL_PREREQFUNC_OK;
}

bool anyConnected(const std::vector<curl_socket_t>& sockets) {
  for (const curl_socket_t socket : sockets) {
    sockaddr_storage peer;
    socklen_t size = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &size) == 0) return true;
  }
  return false;
}

// True once the proxy has answered the CONNECT with success.
bool tunnelStands(CURL* easy) {
  long code = 0;
  return curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &code) == CURLE_OK && code >= 200 && code < 300;
}

// When the time of the TLS handshake started, if they have: once a
// direct connection stood, or once the proxy's tunnel stood. Until then the
// connection is being established and the connect limit applies.
std::optional<Clock::time_point> handshakeStart(const ConnectPhases& phases) {
  return phases.tunnelRequested ? phases.tunnelAt : phases.connectedAt;
}

}  // namespace

void watchConnectPhases(OptionSetter& options, ConnectPhases& phases) {
  VIRELUNE_SET_OPTION(options, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(backstop.count()));
  // The proxy's answer to the CONNECT never reaches the header callback, so
  // it cannot pass for the server's response.
  VIRELUNE_SET_OPTION(options, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  VIRELUNE_SET_OPTION(options, CURLOPT_SOCKOPTFUNCTION, onSocketOpened);
  VIRELUNE_SET_OPTION(options, CURLOPT_SOCKOPTDATA, &phases);
  VIRELUNE_SET_OPTION(options, CURLOPT_PREREQFUNCTION, onConnectionReady);
  VIRELUNE_SET_OPTION(options, CURLOPT_PREREQDATA, &phases);
  // The heads libcurl sends reach onDebug only in verbose mode; with a debug
  // function of ours nothing is printed.
  VIRELUNE_SET_OPTION(options, CURLOPT_DEBUGFUNCTION, onDebug);
  VIRELUNE_SET_OPTION(options, CURLOPT_DEBUGDATA, &phases);
  VIRELUNE_SET_OPTION(options, CURLOPT_VERBOSE, 1L);
}

std::optional<std::string_view> connectLimitPassed(ConnectPhases& phases, CURL* easy) {
  if (phases.connectionReady) return std::nullopt;
  const auto now = Clock::now();
  if (!phases.connectedAt && anyConnected(phases.sockets)) phases.connectedAt = now;
  if (phases.tunnelRequested && !phases.tunnelAt && tunnelStands(easy)) phases.tunnelAt = now;
  const auto start = handshakeStart(phases);
  if (!start && now - phases.started > connectLimit) return "connection timed out";
  if (start && now - *start > handshakeLimit) return "TLS handshake timeout";
  return std::nullopt;
}

}  // namespace virelune
