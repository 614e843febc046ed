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
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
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

// The first non-empty value among the named environment variables.
const char* environmentValue(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

}  // namespace

struct HttpsTransfer {
  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
  bool attached = false;
  char errorText[CURL_ERROR_SIZE] = {};

  // The head of the current request's response.
  int status = 0;
  std::string statusText;
  std::int64_t announcedLength = -1;
  bool encoded = false;
  bool chunked = false;
  bool headComplete = false;

  // Progress of the current request, for the connect and handshake limits:
  // the sockets opened for it, when one of them was first seen connected,
  // and whether the connection is ready for the request (TLS done).
  Clock::time_point started;
  std::vector<curl_socket_t> sockets;
  std::optional<Clock::time_point> connectedAt;
  bool connectionReady = false;

  // The body travels from libcurl's write callback straight into the
  // reader's buffer; what does not fit waits in `spill` (at most one
  // callback's worth), and libcurl is paused until the reader drains it.
  char* target = nullptr;
  std::size_t targetSize = 0;
  std::size_t filled = 0;
  std::string spill;
  std::size_t spillStart = 0;
  bool paused = false;

  bool finished = false;
  std::string failure;  // empty when the transfer ended well

  ~HttpsTransfer() { detach(); }

  void detach() {
    if (attached) curl_multi_remove_handle(multi.get(), easy.get());
    attached = false;
  }
};

void HttpsTransferDeleter::operator()(HttpsTransfer* transfer) const { delete transfer; }

namespace {

bool spillEmpty(const HttpsTransfer& t) { return t.spillStart == t.spill.size(); }

void startHead(HttpsTransfer& t, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  t.status = 0;
  t.statusText.clear();
  t.announcedLength = -1;
  t.encoded = false;
  t.chunked = false;
  const std::size_t blank = line.find(' ');
  const std::string_view protocol = line.substr(0, blank);
  std::string_view rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  for (std::size_t i = 0; i < 3 && i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    t.status = t.status * 10 + (rest[i] - '0');
  }
  if (protocol.starts_with("HTTP/1")) {
    t.statusText = rest;
  } else {
    // HTTP/2 and later carry no reason phrase; use the standard one.
    t.statusText = std::to_string(t.status);
    const std::string_view phrase = reasonPhrase(t.status);
    if (!phrase.empty()) t.statusText.append(" ").append(phrase);
  }
}

void readHeaderField(HttpsTransfer& t, std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = trimSpace(line.substr(0, colon));
  const std::string_view value = trimSpace(line.substr(colon + 1));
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
    t.announcedLength = valid ? length : -1;
  } else if (equalsIgnoringCase(name, "content-encoding")) {
    t.encoded = !value.empty() && !equalsIgnoringCase(value, "identity");
  } else if (equalsIgnoringCase(name, "transfer-encoding")) {
    t.chunked = lowerCase(value).find("chunked") != std::string::npos;
  }
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<HttpsTransfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (t.headComplete) return length;  // trailers after the body
  if (line.starts_with("HTTP/")) {
    startHead(t, line);
  } else if (line == "\r\n" || line == "\n") {
    // An informational (1xx) head is followed by the real one.
    if (t.status >= 200 || t.status == 101 || t.status < 100) t.headComplete = true;
  } else {
    readHeaderField(t, line);
  }
  return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<HttpsTransfer*>(user);
  const std::size_t length = size * count;
  if (!spillEmpty(t)) {
    // The reader has not caught up: hold the sender until it has.
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const std::size_t take = std::min(length, t.targetSize - t.filled);
  if (take > 0) std::memcpy(t.target + t.filled, data, take);
  t.filled += take;
  if (take < length) {
    t.spill.assign(data + take, length - take);
    t.spillStart = 0;
  }
  return length;
}

int onSocketOpened(void* user, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<HttpsTransfer*>(user)->sockets.push_back(socket);
  return CURL_SOCKOPT_OK;
}

bool anyConnected(const std::vector<curl_socket_t>& sockets) {
  for (const curl_socket_t socket : sockets) {
    sockaddr_storage peer;
    socklen_t size = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &size) == 0) return true;
  }
  return false;
}

int onConnectionReady(void* user, char*, char*, int, int) {
  static_cast<HttpsTransfer*>(user)->connectionReady = true;
  return CURL_PREREQFUNC_OK;
}

void finish(HttpsTransfer& t, std::string failure) {
  t.detach();
  t.finished = true;
  t.failure = std::move(failure);
}

std::string describe(const HttpsTransfer& t, CURLcode code) {
  // A body cut short of its announced length (or of its last chunk) is the
  // same fault to the reader whatever the framing was.
  if (code == CURLE_PARTIAL_FILE) return "unexpected EOF";
  if (t.errorText[0] != '\0') return t.errorText;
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
    finish(t, result == CURLE_OK ? std::string() : describe(t, result));
  }
}

// Blocks until the connection has something for libcurl, or a short while.
// Also enforces the limits on establishing the connection: 30 s until the TCP
// connection stands, then 10 s for the TLS handshake. libcurl has one limit
// for both, so the phases are told apart here by watching the request's
// sockets. Once the connection is ready nothing limits how long the server
// may take.
void await(HttpsTransfer& t) {
  if (!t.connectionReady) {
    const auto now = Clock::now();
    if (!t.connectedAt && anyConnected(t.sockets)) t.connectedAt = now;
    if (!t.connectedAt && now - t.started > connectLimit) {
      finish(t, "connection timed out");
      return;
    }
    if (t.connectedAt && now - *t.connectedAt > handshakeLimit) {
      finish(t, "TLS handshake timeout");
      return;
    }
  }
  curl_multi_poll(t.multi.get(), nullptr, 0, 1000, nullptr);
}

// Where certificates are trusted from. On Linux the system's hashed
// certificate folder is preferred to its single bundle file: it holds the
// same authorities but is looked up lazily, where the bundle costs tens of
// milliseconds to parse on every start. SSL_CERT_FILE and SSL_CERT_DIR
// override the two, as they do for the system's own TLS library.
void configureTrust([[maybe_unused]] CURL* easy) {
#if !defined(__APPLE__)
  const char* file = environmentValue({"SSL_CERT_FILE"});
  const char* folder = environmentValue({"SSL_CERT_DIR"});
  char* builtinFolder = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CAPATH, &builtinFolder);
  if (folder == nullptr) folder = builtinFolder;
  if (file != nullptr || folder != nullptr) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, file);
    curl_easy_setopt(easy, CURLOPT_CAPATH, folder);
  }
#endif
}

Result<void> startRequest(HttpsTransfer& t, const std::string& url) {
  t.detach();
  t.easy.reset(curl_easy_init());
  CURL* easy = t.easy.get();
  if (easy == nullptr) return fail("cannot create a transfer");
  t.errorText[0] = '\0';
  t.status = 0;
  t.statusText.clear();
  t.headComplete = false;
  t.connectionReady = false;
  t.started = Clock::now();
  t.sockets.clear();
  t.connectedAt.reset();
  t.spill.clear();
  t.spillStart = 0;
  t.paused = false;
  t.finished = false;
  t.failure.clear();

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are ours to follow
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers.get());
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 45000L);  // backstop; await() is exact
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, keepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, keepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 65536L);
  // No signals: the launcher is single-threaded and its sockets are written
  // with MSG_NOSIGNAL or SO_NOSIGPIPE, so libcurl need not swap the SIGPIPE
  // handler around every call.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorText);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, onSocketOpened);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onConnectionReady);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  // Proxies as the environment names them; the capitalised names win.
  const char* proxy = environmentValue({"HTTPS_PROXY", "https_proxy"});
  const char* noProxy = environmentValue({"NO_PROXY", "no_proxy"});
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy != nullptr ? proxy : "");
  if (noProxy != nullptr) curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy);
  configureTrust(easy);

  if (curl_multi_add_handle(t.multi.get(), easy) != CURLM_OK) return fail("cannot start the transfer");
  t.attached = true;
  return {};
}

}  // namespace

Result<HttpsResponse> httpsGet(std::string_view url) {
  std::unique_ptr<HttpsTransfer, HttpsTransferDeleter> transfer(new HttpsTransfer);
  HttpsTransfer& t = *transfer;
  t.multi.reset(curl_multi_init());
  // libcurl adds "Accept: */*" by default; the launcher sends no header of
  // its own beyond its User-Agent (and the gzip offer).
  t.headers.reset(curl_slist_append(nullptr, "Accept:"));
  if (!t.multi || !t.headers) return std::unexpected(requestError(url, "cannot set up the client"));

  std::string current(url);
  for (int request = 1;; ++request) {
    if (const auto refused = refusedURL(current)) return std::unexpected(requestError(current, *refused));
    if (auto started = startRequest(t, current); !started) {
      return std::unexpected(requestError(current, started.error().message));
    }
    while (!t.headComplete && !t.finished) {
      pump(t);
      if (!t.headComplete && !t.finished) await(t);
    }
    if (!t.headComplete) {
      return std::unexpected(requestError(current, t.failure.empty() ? "no response" : t.failure));
    }
    char* location = nullptr;
    if (isFollowedRedirect(t.status)) curl_easy_getinfo(t.easy.get(), CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) break;
    std::string next = location;  // already resolved against `current`
    if (request == maxRequests) return std::unexpected(requestError(next, "stopped after 10 redirects"));
    current = std::move(next);
  }

  HttpsResponse response;
  response.status = t.status;
  response.statusText = t.statusText;
  if (t.status == 204 || t.status == 304) {
    response.contentLength = 0;  // these never carry a body
  } else if (!t.encoded && !t.chunked) {
    response.contentLength = t.announcedLength;
  }
  response.transfer = std::move(transfer);
  return response;
}

BodyRead readBody(HttpsResponse& response, std::span<char> buffer) {
  if (!response.transfer) return {0, BodyRead::Outcome::end, {}};
  HttpsTransfer& t = *response.transfer;
  if (buffer.empty()) return {0, BodyRead::Outcome::more, {}};
  t.target = buffer.data();
  t.targetSize = buffer.size();
  t.filled = 0;

  const std::size_t fromSpill = std::min(t.spill.size() - t.spillStart, buffer.size());
  std::memcpy(buffer.data(), t.spill.data() + t.spillStart, fromSpill);
  t.spillStart += fromSpill;
  t.filled = fromSpill;
  if (spillEmpty(t) && t.paused && !t.finished) {
    // Resuming may hand over held data at once, through onBody.
    t.paused = false;
    curl_easy_pause(t.easy.get(), CURLPAUSE_CONT);
  }
  // Fill the buffer with what is ready; block only while nothing has come.
  while (t.filled < t.targetSize && !t.finished) {
    const std::size_t before = t.filled;
    pump(t);
    if (t.filled == before) {
      if (t.filled > 0 || t.finished) break;
      await(t);
    }
  }
  BodyRead read;
  read.count = t.filled;
  t.target = nullptr;
  t.targetSize = 0;
  t.filled = 0;
  if (t.finished && spillEmpty(t)) {
    if (t.failure.empty()) {
      read.outcome = BodyRead::Outcome::end;
    } else {
      read.outcome = BodyRead::Outcome::failed;
      read.error = Error{t.failure};
    }
  }
  return read;
}

}  // namespace virelune
