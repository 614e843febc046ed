#pragma once
// A loopback HTTPS server for tests. Its certificate comes from a throwaway
// certificate authority made in memory at test time; a test trusts that
// authority by pointing SSL_CERT_FILE at its PEM file, so every request in the
// suite goes over real TLS without touching the machine's trust store.
//
// The server speaks HTTP/1.1 only (it offers no ALPN), serves each connection
// on its own thread and keeps connections open between requests, so a client
// that reuses its connection across redirects is served too. What it answers
// is scripted per path: a handler sees the parsed request and returns a list
// of steps (send bytes, pause, hang up), which lets a test build replies no
// well-behaved server would send, such as a body cut short.

#include <openssl/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_acceptor.h"
#include "support/temp_dir.h"

namespace virelune::testing {

// A certificate and its private key, both PEM text.
struct CertifiedKey {
  std::string certPem;
  std::string keyPem;
};

// A throwaway certificate authority. Its certificate is written to a PEM file
// (pemFile) for SSL_CERT_FILE; issueServerCert signs a fresh key for the
// names "127.0.0.1" (IP) and "localhost" (DNS). Two instances know nothing of
// each other, so a server certified by one is untrusted by a client that
// trusts the other.
class TestCa {
 public:
  TestCa();
  const std::string& pemFile() const { return pemFile_; }
  CertifiedKey issueServerCert() const;

 private:
  CertifiedKey self_;
  TempDir dir_;
  std::string pemFile_;
};

struct HttpRequest {
  std::string method;
  std::string target;                                        // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;  // in order received

  // The path part of the target, without the query.
  std::string path() const;
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// One step of a scripted reply.
struct ReplyStep {
  enum class Kind {
    send,      // write `bytes` as they are
    pause,     // wait `delay` before the next step
    hangUp,    // end the TCP connection at once, without a TLS close_notify
    closeTls,  // end the connection in order: TLS close_notify, then TCP
    await,     // hold the reply back until `ready` returns true
    stream,    // write what `next` returns, call after call, until it returns nothing
  };
  Kind kind = Kind::send;
  std::string bytes;
  std::chrono::milliseconds delay{0};
  std::function<bool()> ready = {};
  std::function<std::string()> next = {};
};
using Reply = std::vector<ReplyStep>;

// A body made as it is sent: `before`, then `piece` `times` over, then
// `after`. A body far larger than memory can be served (and signed) this way
// without ever being held whole.
struct RepeatedBody {
  std::string before;
  std::string piece;
  std::uint64_t times = 0;
  std::string after;

  std::uint64_t size() const;
  // The body's bytes, a part (at most about 64 KiB) each call, then empty
  // ones; each call of reader() starts again from the front.
  std::function<std::string()> reader() const;
};
using Headers = std::vector<std::pair<std::string, std::string>>;
using Handler = std::function<Reply(const HttpRequest&)>;

ReplyStep sendBytes(std::string bytes);
ReplyStep pauseFor(std::chrono::milliseconds delay);
ReplyStep hangUp();
ReplyStep closeTls();
// Asks `ready` every millisecond until it returns true, so a reply can wait
// for what the client has done (for instance, how much of a download it has
// written) instead of for a time that a loaded machine may overrun.
ReplyStep awaitUntil(std::function<bool()> ready);
// Writes what `next` returns until it returns an empty text, or until the
// client stops reading.
ReplyStep streamBytes(std::function<std::string()> next);

// "HTTP/1.1 <status> <reason>\r\n" followed by the headers and a blank line.
// An empty reason means the standard one.
std::string responseHead(int status, const Headers& headers, std::string_view reason = {});

// A complete response with Content-Length.
Reply reply(int status, std::string body = {}, Headers extra = {});
// Like reply, with a reason phrase of the test's choosing.
Reply replyWithReason(int status, std::string reason, std::string body = {});
// A 200 response that announces no length: chunked, one chunk per piece.
Reply replyChunked(std::vector<std::string> pieces);
// A 200 response whose body is `body` gzip-compressed, marked with
// Content-Encoding: gzip and the compressed length.
Reply replyGzip(std::string_view body);
// A redirect with the given Location.
Reply replyRedirect(int status, std::string location);
// A redirect with the given Location and a body of its own, announced by
// Content-Length, that follows the head only after `late` (at once when 0),
// as a server or network can delay it.
Reply replyRedirectWithBody(int status, std::string location, std::string body,
                            std::chrono::milliseconds late = std::chrono::milliseconds(0));
// A 200 response announcing `announced` bytes that delivers only `body`, then
// ends the connection (in order when `orderly`, otherwise by hanging up).
Reply replyShort(std::size_t announced, std::string body, bool orderly = false);
// A 200 response with Content-Length whose body comes in `pieces`, with a
// pause before each piece after the first.
Reply replyInPieces(const std::vector<std::string>& pieces, std::chrono::milliseconds pause);

// A 200 response with Content-Length whose body is `body`, made as it is
// sent.
Reply replyRepeated(const RepeatedBody& body);
// A 200 response marked Content-Encoding: gzip, with its compressed length,
// whose body decodes to `piece` `times` over: `piece` is compressed once into
// a block that stands alone, and that block is sent `times` over, so a body
// that decodes to gigabytes (a gzip bomb) costs the server next to nothing.
Reply replyGzipRepeated(std::string_view piece, std::uint64_t times);

// gzip-compresses `data` (a gzip member, as Content-Encoding: gzip carries).
std::string gzipCompress(std::string_view data);

enum class ServerMode {
  https,           // TLS and HTTP as scripted
  hangUpOnAccept,  // accepts TCP and closes it before any TLS
  silentTcp,       // accepts TCP and never says anything
};

class TlsServer {
 public:
  // Listens on 127.0.0.1 with a certificate issued by `ca` (unused in the
  // modes without TLS), at `port`, or at a port the system picks when `port`
  // is 0. A fixed port serves a program whose URL was fixed when it was built.
  explicit TlsServer(const TestCa& ca, ServerMode mode = ServerMode::https, int port = 0);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int port() const { return acceptor_.port(); }
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path) const;

  // Answers requests for `path` (compared without the query). Requests for
  // paths without a handler get a 404.
  void route(std::string path, Handler handler);
  void route(std::string path, Reply fixed);

  // Every request parsed so far, in arrival order.
  std::vector<HttpRequest> requests() const;
  // How many requests came for `path`.
  int requestCount(std::string_view path) const;
  // How many TCP connections were accepted.
  int connectionCount() const;

 private:
  void serve(int fd);
  Handler handlerFor(const std::string& path) const;

  ServerMode mode_;
  struct ContextFree {
    void operator()(SSL_CTX* context) const;
  };
  static std::unique_ptr<SSL_CTX, ContextFree> serverContext(const TestCa& ca, ServerMode mode);
  std::unique_ptr<SSL_CTX, ContextFree> tlsContext_;

  mutable std::mutex mutex_;
  std::map<std::string, Handler, std::less<>> routes_;
  std::vector<HttpRequest> requests_;
  LoopbackAcceptor acceptor_;  // last: stopped first, while the rest still stands
};

}  // namespace virelune::testing
