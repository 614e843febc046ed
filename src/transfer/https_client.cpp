#include "transfer/https_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "base/text.h"
#include "transfer/certificate_trust.h"
#include "transfer/gzip_decoder.h"
#include "transfer/https_client_seam.h"
#include "transfer/reason_phrase.h"

namespace virelune {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int maxRequests = 10;
constexpr auto connectLimit = std::chrono::seconds(30);
constexpr auto handshakeLimit = std::chrono::seconds(10);
constexpr long keepAliveSeconds = 30;
constexpr char userAgent[] = "Virelune-Launcher/1.0";

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// The URL in an error message, quoted so that odd bytes in it stay visible.
std::string quoted(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || byte == 0x7F) {
      out.append("\\x").push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

Error requestError(std::string_view url, std::string_view cause) {
  return Error{"Get " + quoted(url) + ": " + std::string(cause)};
}

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lowerCase(a) == lowerCase(b);
}

// Why `url` may not be fetched, if it may not: only https is ever spoken, and
// this is checked before anything is sent, for redirect targets as well.
std::optional<std::string> refusedURL(const std::string& url) {
  UrlPtr parsed(curl_url());
  if (!parsed) return "out of memory";
  const CURLUcode set = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (set != CURLUE_OK) return std::string("invalid URL: ") + curl_url_strerror(set);
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return "invalid URL: no scheme";
  const std::string name = scheme;
  curl_free(scheme);
  if (name != "https") return "unsupported protocol scheme \"" + name + "\": only https is allowed";
  return std::nullopt;
}

// Where a redirect from `current` to `location` leads, resolved and encoded
// exactly as libcurl does when it follows a redirect itself: its URL parser
// with the flags it uses there (encode, and take spaces), on the current URL.
// Absolute or relative, the target then reads as libcurl would request it:
// spaces become %20 (+ in the query), bytes from 0x80 up become %XX, dot
// segments are removed, and a scheme-relative target, a query alone or a
// fragment is resolved against the current URL. Both flags are older than
// the 7.84 the client needs. Any scheme is accepted here so that the https
// check can name the one it refuses. A Location that does not parse is kept
// as it came; the https check then refuses it, as it refuses an absolute
// target whose fragment holds a space: libcurl follows neither.
std::string redirectTarget(const std::string& current, const std::string& location) {
  UrlPtr url(curl_url());
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, current.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                   CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return location;
  }
  char* resolved = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK) return location;
  std::string target = resolved;
  curl_free(resolved);
  return target;
}

// The first non-empty value among the named environment variables.
const char* environmentValue(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

// The head of one response as it arrives. Every head starts from nothing, so
// an informational (1xx) head leaves nothing behind for the real one.
struct ResponseHead {
  int status = 0;
  std::string statusText;
  std::int64_t announcedLength = -1;
  std::string contentEncoding;  // every Content-Encoding field, joined by ", "
  bool chunked = false;
  std::optional<std::string> location;  // the first Location field
};

// Everything one request of a redirect chain learns while it runs. It is
// reset as one value when the next request starts. libcurl holds the address
// of `errorText` and of the state itself (all callbacks get it), so it lives
// inside the transfer, which never moves, and is only ever assigned in place
// once the handle that used it is gone.
struct RequestState {
  char errorText[CURL_ERROR_SIZE] = {};

  ResponseHead head;
  bool headComplete = false;
  // Decided once the head is complete: the response is a redirect that is
  // followed, so its body is dropped unread.
  bool follow = false;

  // Progress towards a usable connection, for the connect and handshake
  // limits: when the request started, the sockets opened for it, when one of
  // them was first seen connected, whether a proxy tunnel was asked for and
  // when it stood, and whether the connection is ready for the request.
  Clock::time_point started = Clock::now();
  std::vector<curl_socket_t> sockets;
  std::optional<Clock::time_point> connectedAt;
  bool tunnelRequested = false;
  std::optional<Clock::time_point> tunnelAt;
  bool connectionReady = false;

  // The body travels from libcurl's write callback straight into the
  // reader's buffer, through `decoder` when it is gzip-encoded; what does not
  // fit waits in `spill` as it came (at most one callback's worth), and
  // libcurl is paused until the reader drains it.
  GzipDecoderPtr decoder;
  char* target = nullptr;
  std::size_t targetSize = 0;
  std::size_t filled = 0;
  std::string spill;
  std::size_t spillStart = 0;
  bool paused = false;
  std::string bodyError;  // the body could not be decoded

  bool finished = false;
  std::string failure;  // empty when the transfer ended well
};

}  // namespace

struct HttpsTransfer {
  // First, so that it outlives the handles whose callbacks point at it.
  RequestState request;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
  bool attached = false;
  const CancelFlag* cancel = nullptr;
  OptionGate gate;

  HttpsTransfer() = default;
  HttpsTransfer(const HttpsTransfer&) = delete;
  HttpsTransfer& operator=(const HttpsTransfer&) = delete;
  ~HttpsTransfer() { detach(); }

  void detach() {
    if (attached) curl_multi_remove_handle(multi.get(), easy.get());
    attached = false;
  }
};

void HttpsTransferDeleter::operator()(HttpsTransfer* transfer) const { delete transfer; }

namespace {

bool spillEmpty(const RequestState& r) { return r.spillStart == r.spill.size(); }

// A header field's value as libcurl reads it: up to the line's end (its first
// carriage return, else its line feed), without the ASCII white space around.
std::string_view fieldValue(std::string_view rest) {
  std::size_t end = rest.find('\r');
  if (end == std::string_view::npos) end = rest.find('\n');
  rest = rest.substr(0, end);
  constexpr std::string_view space = " \t\n\v\f\r";
  const std::size_t first = rest.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return rest.substr(first, rest.find_last_not_of(space) - first + 1);
}

void startHead(ResponseHead& head, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  head = ResponseHead{};
  const std::size_t blank = line.find(' ');
  const std::string_view protocol = line.substr(0, blank);
  std::string_view rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  for (std::size_t i = 0; i < 3 && i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    head.status = head.status * 10 + (rest[i] - '0');
  }
  if (protocol.starts_with("HTTP/1")) {
    head.statusText = rest;
  } else {
    // HTTP/2 and later carry no reason phrase; use the standard one.
    head.statusText = std::to_string(head.status);
    const std::string_view phrase = reasonPhrase(head.status);
    if (!phrase.empty()) head.statusText.append(" ").append(phrase);
  }
}

// Takes what the client needs from one header field. A name is matched only
// when it stands right before the colon, as libcurl matches the fields that
// frame the body.
void readHeaderField(ResponseHead& head, std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = fieldValue(line.substr(colon + 1));
  if (equalsIgnoringCase(name, "content-length")) {
    std::int64_t length = 0;
    bool valid = !value.empty();
    for (const char c : value) {
      if (c < '0' || c > '9' || length > (INT64_MAX - 9) / 10) {
        valid = false;
        break;
      }
      length = length * 10 + (c - '0');
    }
    head.announcedLength = valid ? length : -1;
  } else if (equalsIgnoringCase(name, "content-encoding")) {
    if (!head.contentEncoding.empty()) head.contentEncoding += ", ";
    head.contentEncoding += value;
  } else if (equalsIgnoringCase(name, "transfer-encoding")) {
    head.chunked = lowerCase(value).find("chunked") != std::string::npos;
  } else if (equalsIgnoringCase(name, "location")) {
    if (!head.location) head.location = std::string(value);
  }
}

// The body is decoded only when the server answers the one encoding offered,
// alone: a list, another encoding or an unknown label is handed over as sent.
bool isGzipEncoded(const ResponseHead& head) { return equalsIgnoringCase(head.contentEncoding, "gzip"); }

// The head is complete: decides whether it is followed, or sets up the
// reading of its body.
void completeHead(RequestState& r) {
  r.headComplete = true;
  r.follow = isFollowedRedirect(r.head.status) && r.head.location && !r.head.location->empty();
  if (!r.follow && isGzipEncoded(r.head)) {
    if (auto decoder = makeGzipDecoder()) {
      r.decoder = std::move(*decoder);
    } else {
      r.bodyError = decoder.error().message;
    }
  }
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& r = *static_cast<RequestState*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (r.headComplete) return length;  // trailers after the body
  if (line.starts_with("HTTP/")) {
    startHead(r.head, line);
  } else if (line == "\r\n" || line == "\n") {
    // An informational (1xx) head is followed by the real one.
    if (r.head.status >= 200 || r.head.status == 101 || r.head.status < 100) completeHead(r);
  } else {
    readHeaderField(r.head, line);
  }
  return length;
}

// Moves body bytes into the reader's buffer, decoding them when the body is
// gzip-encoded, as far as the buffer has room. Returns how many of `data`
// were taken.
std::size_t deliver(RequestState& r, std::string_view data) {
  const std::span<char> room(r.target + r.filled, r.targetSize - r.filled);
  if (!r.decoder) {
    const std::size_t take = std::min(data.size(), room.size());
    if (take > 0) std::memcpy(room.data(), data.data(), take);
    r.filled += take;
    return take;
  }
  const Result<GzipStep> step = decodeGzip(*r.decoder, data, room);
  if (!step) {
    r.bodyError = step.error().message;
    return data.size();
  }
  r.filled += step->produced;
  return step->consumed;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& r = *static_cast<RequestState*>(user);
  const std::size_t length = size * count;
  if (r.follow) return length;  // a followed redirect's body is never read
  if (!spillEmpty(r)) {
    // The reader has not caught up: hold the sender until it has.
    r.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const std::size_t taken = r.bodyError.empty() ? deliver(r, std::string_view(data, length)) : length;
  if (!r.bodyError.empty()) return 0;  // ends the transfer; bodyError says why
  if (taken < length) {
    r.spill.assign(data + taken, length - taken);
    r.spillStart = 0;
  }
  return length;
}

int onSocketOpened(void* user, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<RequestState*>(user)->sockets.push_back(socket);
  return CURL_SOCKOPT_OK;
}

// libcurl reports here, among other things, every head it sends. A CONNECT
// sent before the connection is ready asks a proxy for a tunnel: from then on
// the connection stands only once the proxy has opened the tunnel. The
// proxy's answer itself never reaches the header callback (connect headers
// are suppressed), so it cannot pass for the server's response.
int onDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  auto& r = *static_cast<RequestState*>(user);
  if (type == CURLINFO_HEADER_OUT && !r.connectionReady && std::string_view(data, size).starts_with("CONNECT ")) {
    r.tunnelRequested = true;
  }
  return 0;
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

int onConnectionReady(void* user, char*, char*, int, int) {
  static_cast<RequestState*>(user)->connectionReady = true;
  return CURL_PREREQFUNC_OK;
}

void finish(HttpsTransfer& t, std::string failure) {
  t.detach();
  t.request.finished = true;
  t.request.failure = std::move(failure);
}

std::string describe(const RequestState& r, CURLcode code) {
  if (!r.bodyError.empty()) return r.bodyError;
  // A body cut short of its announced length (or of its last chunk) is the
  // same fault to the reader whatever the framing was.
  if (code == CURLE_PARTIAL_FILE) return "unexpected EOF";
  if (r.errorText[0] != '\0') return r.errorText;
  return curl_easy_strerror(code);
}

// One round of libcurl's work: moves whatever is ready without blocking.
void pump(HttpsTransfer& t) {
  int running = 0;
  const CURLMcode code = curl_multi_perform(t.multi.get(), &running);
  if (code != CURLM_OK) {
    finish(t, curl_multi_strerror(code));
    return;
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(t.multi.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    const CURLcode result = message->data.result;
    finish(t, result == CURLE_OK ? std::string() : describe(t.request, result));
  }
}

// When the ten seconds of the TLS handshake started, if they have: once a
// direct connection stood, or once the proxy's tunnel stood. Until then the
// connection is being established and the connect limit applies.
std::optional<Clock::time_point> handshakeStart(const RequestState& r) {
  return r.tunnelRequested ? r.tunnelAt : r.connectedAt;
}

// Blocks until the connection has something for libcurl, or a second at
// most. Also enforces the limits on establishing the connection: 30 s until
// it stands (the TCP connection, and through a proxy also its tunnel), then
// 10 s for the TLS handshake. libcurl has one limit for all of it, so the
// phases are told apart here. Once the connection is ready nothing limits how
// long the server may take. A raised cancel flag ends the transfer.
bool cancelled(const HttpsTransfer& t) { return cancelRequested(t.cancel); }

void await(HttpsTransfer& t) {
  RequestState& r = t.request;
  if (cancelled(t)) {
    finish(t, cancelledCause);
    return;
  }
  if (!r.connectionReady) {
    const auto now = Clock::now();
    if (!r.connectedAt && anyConnected(r.sockets)) r.connectedAt = now;
    if (r.tunnelRequested && !r.tunnelAt && tunnelStands(t.easy.get())) r.tunnelAt = now;
    const auto start = handshakeStart(r);
    if (!start && now - r.started > connectLimit) {
      finish(t, "connection timed out");
      return;
    }
    if (start && now - *start > handshakeLimit) {
      finish(t, "TLS handshake timeout");
      return;
    }
  }
  const CURLMcode code = curl_multi_poll(t.multi.get(), nullptr, 0, 1000, nullptr);
  if (code != CURLM_OK) finish(t, curl_multi_strerror(code));
}

// Hands options to one libcurl handle, through the gate when there is one,
// and keeps the first refusal.
struct OptionSetter {
  CURL* easy;
  const OptionGate& gate;
  std::optional<std::string> refusal;

  // libcurl's answer to `value` for `option`, without recording a refusal.
  template <class T>
  CURLcode attempt(CURLoption option, T value) {
    const CURLcode gated = gate ? gate(option) : CURLE_OK;
    return gated != CURLE_OK ? gated : curl_easy_setopt(easy, option, value);
  }

  template <class T>
  void set(CURLoption option, std::string_view name, T value) {
    if (refusal) return;
    if (const CURLcode code = attempt(option, value); code != CURLE_OK) refuse(name, code);
  }

  void refuse(std::string_view name, CURLcode code) {
    refusal = "libcurl " + std::string(curl_version_info(CURLVERSION_NOW)->version) + " refused option " +
              std::string(name) + ": " + curl_easy_strerror(code);
  }
};

// Only https may be spoken. CURLOPT_PROTOCOLS_STR came with libcurl 7.85 and
// deprecated the bit mask it replaced. Built against 7.85 headers or later,
// the client asks for the text option and falls back to the mask when the
// libcurl it runs with is older; built against 7.84 headers, which do not
// know the text option, it sets the mask alone. Either way the https check of
// every URL and redirect target is the real guard.
void allowHttpsOnly(OptionSetter& options) {
  if (options.refusal) return;
#if LIBCURL_VERSION_NUM >= 0x075500
  if (options.attempt(CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK) return;
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  options.set(CURLOPT_PROTOCOLS, "CURLOPT_PROTOCOLS", static_cast<long>(CURLPROTO_HTTPS));
#pragma GCC diagnostic pop
}

// Where certificates are trusted from. On Linux the system's hashed
// certificate folder is preferred to its single bundle file: it holds the
// same authorities but is looked up lazily, where the bundle costs tens of
// milliseconds to parse on every start. SSL_CERT_FILE and SSL_CERT_DIR
// override the two, as they do for the system's own TLS library; on macOS
// only in a test build (certificate_trust.h), since there the SDK's libcurl
// keeps its own trust. A folder is set only when there is one: some TLS
// backends (Secure Transport) refuse the folder option outright.
void configureTrust(OptionSetter& options) {
  if constexpr (certificateVariablesHonoured) {
    const char* file = environmentValue({"SSL_CERT_FILE"});
    const char* folder = environmentValue({"SSL_CERT_DIR"});
    char* builtinFolder = nullptr;
    if (curl_easy_getinfo(options.easy, CURLINFO_CAPATH, &builtinFolder) != CURLE_OK) builtinFolder = nullptr;
    if (folder == nullptr) folder = builtinFolder;
    if (file != nullptr || folder != nullptr) {
      options.set(CURLOPT_CAINFO, "CURLOPT_CAINFO", file);
      if (folder != nullptr) options.set(CURLOPT_CAPATH, "CURLOPT_CAPATH", folder);
    }
  }
}

Result<void> startRequest(HttpsTransfer& t, const std::string& url) {
  // The previous request's handle goes first: nothing may use its state
  // while that is reset.
  t.detach();
  t.easy.reset();
  t.request = RequestState{};
  RequestState& r = t.request;
  t.easy.reset(curl_easy_init());
  CURL* easy = t.easy.get();
  if (easy == nullptr) return fail("cannot create a transfer");

  OptionSetter options{easy, t.gate, std::nullopt};
  options.set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", r.errorText);
  options.set(CURLOPT_URL, "CURLOPT_URL", url.c_str());
  allowHttpsOnly(options);
  options.set(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 0L);  // redirects are ours to follow
  options.set(CURLOPT_HTTP_VERSION, "CURLOPT_HTTP_VERSION", static_cast<long>(CURL_HTTP_VERSION_2TLS));
  options.set(CURLOPT_USERAGENT, "CURLOPT_USERAGENT", userAgent);
  options.set(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", t.headers.get());
  // The body is decoded here, not by libcurl, which would decode any
  // encoding it knows whatever was offered.
  options.set(CURLOPT_HTTP_CONTENT_DECODING, "CURLOPT_HTTP_CONTENT_DECODING", 0L);
  options.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, "CURLOPT_SUPPRESS_CONNECT_HEADERS", 1L);
  options.set(CURLOPT_CONNECTTIMEOUT_MS, "CURLOPT_CONNECTTIMEOUT_MS", 45000L);  // backstop; await() is exact
  options.set(CURLOPT_TCP_KEEPALIVE, "CURLOPT_TCP_KEEPALIVE", 1L);
  options.set(CURLOPT_TCP_KEEPIDLE, "CURLOPT_TCP_KEEPIDLE", keepAliveSeconds);
  options.set(CURLOPT_TCP_KEEPINTVL, "CURLOPT_TCP_KEEPINTVL", keepAliveSeconds);
  options.set(CURLOPT_BUFFERSIZE, "CURLOPT_BUFFERSIZE", 65536L);
  // No signals: the launcher is single-threaded and its sockets are written
  // with MSG_NOSIGNAL or SO_NOSIGPIPE, so libcurl need not swap the SIGPIPE
  // handler around every call.
  options.set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
  options.set(CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", onHeader);
  options.set(CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", &r);
  options.set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", onBody);
  options.set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", &r);
  options.set(CURLOPT_SOCKOPTFUNCTION, "CURLOPT_SOCKOPTFUNCTION", onSocketOpened);
  options.set(CURLOPT_SOCKOPTDATA, "CURLOPT_SOCKOPTDATA", &r);
  options.set(CURLOPT_PREREQFUNCTION, "CURLOPT_PREREQFUNCTION", onConnectionReady);
  options.set(CURLOPT_PREREQDATA, "CURLOPT_PREREQDATA", &r);
  // The heads libcurl sends reach onDebug only in verbose mode; with a debug
  // function of ours nothing is printed.
  options.set(CURLOPT_DEBUGFUNCTION, "CURLOPT_DEBUGFUNCTION", onDebug);
  options.set(CURLOPT_DEBUGDATA, "CURLOPT_DEBUGDATA", &r);
  options.set(CURLOPT_VERBOSE, "CURLOPT_VERBOSE", 1L);
  // Proxies as the environment names them; the capitalised names win.
  const char* proxy = environmentValue({"HTTPS_PROXY", "https_proxy"});
  const char* noProxy = environmentValue({"NO_PROXY", "no_proxy"});
  options.set(CURLOPT_PROXY, "CURLOPT_PROXY", proxy != nullptr ? proxy : "");
  if (noProxy != nullptr) options.set(CURLOPT_NOPROXY, "CURLOPT_NOPROXY", noProxy);
  configureTrust(options);
  if (options.refusal) return fail(*options.refusal);

  if (curl_multi_add_handle(t.multi.get(), easy) != CURLM_OK) return fail("cannot start the transfer");
  t.attached = true;
  return {};
}

}  // namespace

Result<HttpsResponse> httpsGetThroughGate(std::string_view url, const HttpsOptions& options, OptionGate gate) {
  std::unique_ptr<HttpsTransfer, HttpsTransferDeleter> transfer(new HttpsTransfer);
  HttpsTransfer& t = *transfer;
  t.cancel = options.cancel;
  t.gate = std::move(gate);
  t.multi.reset(curl_multi_init());
  // libcurl adds "Accept: */*" by default; the launcher sends no header of
  // its own beyond its User-Agent and the gzip offer.
  t.headers.reset(curl_slist_append(nullptr, "Accept:"));
  if (t.headers) t.headers.reset(curl_slist_append(t.headers.release(), "Accept-Encoding: gzip"));
  if (!t.multi || !t.headers) return std::unexpected(requestError(url, "cannot set up the client"));

  std::string current(url);
  for (int request = 1;; ++request) {
    if (const auto refused = refusedURL(current)) return std::unexpected(requestError(current, *refused));
    if (auto started = startRequest(t, current); !started) {
      return std::unexpected(requestError(current, started.error().message));
    }
    while (!t.request.headComplete && !t.request.finished) {
      pump(t);
      if (!t.request.headComplete && !t.request.finished) await(t);
    }
    if (!t.request.headComplete) {
      return std::unexpected(requestError(current, t.request.failure.empty() ? "no response" : t.request.failure));
    }
    if (!t.request.follow) break;
    std::string next = redirectTarget(current, *t.request.head.location);
    if (request == maxRequests) return std::unexpected(requestError(next, "stopped after 10 redirects"));
    current = std::move(next);
  }

  const ResponseHead& head = t.request.head;
  HttpsResponse response;
  response.status = head.status;
  response.statusText = head.statusText;
  response.contentEncoding = head.contentEncoding;
  if (head.status == 204 || head.status == 304) {
    response.contentLength = 0;  // these never carry a body
  } else if (!isGzipEncoded(head) && !head.chunked) {
    response.contentLength = head.announcedLength;
  }
  response.transfer = std::move(transfer);
  return response;
}

Result<HttpsResponse> httpsGet(std::string_view url, const HttpsOptions& options) {
  return httpsGetThroughGate(url, options, nullptr);
}

BodyRead readBody(HttpsResponse& response, std::span<char> buffer) {
  if (!response.transfer) return {0, BodyRead::Outcome::end, {}};
  HttpsTransfer& t = *response.transfer;
  RequestState& r = t.request;
  if (buffer.empty()) return {0, BodyRead::Outcome::more, {}};
  r.target = buffer.data();
  r.targetSize = buffer.size();
  r.filled = 0;
  // A body that keeps coming never waits; the flag is looked at here too,
  // and what is still held of the body is dropped with the transfer.
  if (cancelled(t) && !r.finished) {
    finish(t, cancelledCause);
    r.spill.clear();
    r.spillStart = 0;
    r.decoder.reset();
  }

  // What waits from earlier comes first; with gzip the decoder may also hold
  // decoded bytes that did not fit last time.
  if (r.bodyError.empty() && (!spillEmpty(r) || r.decoder)) {
    r.spillStart += deliver(r, std::string_view(r.spill).substr(r.spillStart));
  }
  if (!r.bodyError.empty()) {
    if (!r.finished) finish(t, r.bodyError);
  } else if (spillEmpty(r) && r.paused && !r.finished) {
    // Resuming may hand over held data at once, through onBody.
    r.paused = false;
    if (curl_easy_pause(t.easy.get(), CURLPAUSE_CONT) != CURLE_OK) finish(t, describe(r, CURLE_RECV_ERROR));
  }
  // Fill the buffer with what is ready; block only while nothing has come.
  while (r.filled < r.targetSize && !r.finished) {
    const std::size_t before = r.filled;
    pump(t);
    if (r.filled == before) {
      if (r.filled > 0 || r.finished) break;
      await(t);
    }
  }
  BodyRead read;
  read.count = r.filled;
  // With gzip, a full buffer may leave decoded bytes behind: the end is
  // told only by a read that found room to spare.
  const bool drained = spillEmpty(r) && (!r.decoder || r.filled < r.targetSize);
  r.target = nullptr;
  r.targetSize = 0;
  r.filled = 0;
  if (r.finished && drained) {
    std::string failure = r.bodyError.empty() ? r.failure : r.bodyError;
    if (failure.empty() && r.decoder) {
      if (auto complete = finishGzip(*r.decoder); !complete) failure = complete.error().message;
    }
    if (failure.empty()) {
      read.outcome = BodyRead::Outcome::end;
    } else {
      read.outcome = BodyRead::Outcome::failed;
      read.error = Error{failure};
    }
  }
  return read;
}

}  // namespace virelune
