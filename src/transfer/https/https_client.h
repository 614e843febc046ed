#pragma once
// The launcher's one HTTPS client. Both the manifest fetch and the file
// download use it, so every network property lives here:
//  - GET only, with no header beyond Host, the User-Agent and the gzip offer
//    (Accept-Encoding: gzip); a request for a part of a body (HttpsOptions'
//    range) carries Range and If-Range instead of the gzip offer, since
//    those bytes must be the file's own;
//  - https only, for the first URL and every redirect target, checked before
//    anything is sent;
//  - server certificates verified against the system's trust store (off Apple,
//    and in a macOS test build, SSL_CERT_FILE and SSL_CERT_DIR are honoured
//    when set: certificate_trust.h);
//  - HTTP/2 when the server offers it, HTTP/1.1 otherwise;
//  - 301, 302, 303, 307 and 308 with a non-empty Location are followed, at
//    most ten requests in all; any other response is handed to the caller.
//    The Location, absolute or relative, leads to the very URL libcurl would
//    request if it followed the redirect itself (spaces and bytes beyond
//    ASCII percent-encoded, dot segments removed).
//    Whether a response is followed is read from its head alone, and a
//    followed redirect's body is never read;
//  - proxies from HTTPS_PROXY/https_proxy and NO_PROXY/no_proxy;
//  - gzip offered; a body labelled with exactly that encoding is decoded,
//    every other body is handed over as sent;
//  - 30 s to connect (through a proxy: until its tunnel stands; TCP keep-alive
//    30 s), then 10 s for the TLS handshake (the two limits as a shipped
//    build has them: connect_phases.h), no limit on the whole request;
//    once the connection stands, a request that receives less than 1 KiB in
//    60 s (the build's stall time, transfer_limits.h) has stalled and fails,
//    waiting for the response or reading the body alike.
// It needs libcurl 7.84.0 or later, to build against and to run with; an
// option the libcurl it runs with refuses fails the request, naming the
// option.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/cancel_flag.h"
#include "base/error.h"
#include "transfer/https/byte_range.h"
#include "transfer/https/connection_share.h"

namespace virelune {

struct HttpsTransfer;  // the live connection behind a response body

struct HttpsTransferDeleter {
  void operator()(HttpsTransfer* transfer) const;
};

// The final response of a request. Dropping it closes the body.
struct HttpsResponse {
  int status = 0;
  // The code, a blank and the reason phrase ("404 Not Found"). HTTP/2 has no
  // reason phrase, so there the standard one for the code is used.
  std::string statusText;
  // The announced body length, or -1 when none was announced or the body is
  // decoded from gzip (its decoded length is then unknown in advance).
  std::int64_t contentLength = -1;
  // The Content-Encoding header's value as sent, trimmed; several such fields
  // are joined with ", ". Empty when there is none. Only the single token
  // "gzip" (in any letter case) is decoded; with any other value the body is
  // handed over exactly as sent.
  std::string contentEncoding;
  // The URL that gave this response, after the redirects followed.
  std::string finalUrl;
  // What ties a later range of this body to this one (byte_range.h): a
  // strong ETag, else Last-Modified; empty when there is neither.
  std::string validator;
  // The strong ETag alone (strongEtag): empty when the ETag is weak or
  // missing, whatever Last-Modified says.
  std::string etag;
  // Accept-Ranges lists "bytes".
  bool acceptsByteRanges = false;
  // A 206's Content-Range, when it parses.
  std::optional<ContentRange> contentRange;
  std::unique_ptr<HttpsTransfer, HttpsTransferDeleter> transfer;
};

// One read from a response body: `count` bytes were stored, then the body
// either goes on (`more`), has ended (`end`), or failed with `error`. Bytes
// can arrive together with the end or with a failure.
struct BodyRead {
  enum class Outcome { more, end, failed };
  std::size_t count = 0;
  Outcome outcome = Outcome::more;
  Error error = {};
};

struct HttpsOptions {
  // A flag the caller may raise to give up, typically from a signal handler.
  // While the client waits (for a connection, a response or body data) it
  // looks at the flag at least once a second; once it reads non-zero, the
  // request fails with the cause "interrupted", and so does a body read
  // under way. The flag must outlive the response. The launcher passes none.
  const CancelFlag* cancel = nullptr;
  // Asks for a part of a body only (Range, If-Range), without the gzip
  // offer. The validator must be sendable (isSendableHeaderValue); one that
  // is not fails the request before anything is sent.
  std::optional<RangeRequest> range = {};
  // Connections to keep for the next request (connection_share.h); none
  // keeps nothing past the response.
  const ConnectionShare* connections = nullptr;
};

// Sends the GET and follows redirects until a final response arrives. When no
// response is obtained the error reads `Get "<url>": <cause>`, with the URL
// of the request concerned. A request that stalled, or whose connection was
// reset or cut before the response, fails with ErrorKind::transient, and so
// does a body read (below) that ends that way or short.
Result<HttpsResponse> httpsGet(std::string_view url, const HttpsOptions& options = {});

// Reads the next part of the body into `buffer`, at most buffer.size() bytes.
// A body that ends before its announced length fails with "unexpected EOF".
// A stalled body fails with "transfer stalled (...)".
BodyRead readBody(HttpsResponse& response, std::span<char> buffer);

}  // namespace virelune
