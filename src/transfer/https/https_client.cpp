// The driver of the HTTPS client: one libcurl transfer per request of a
// redirect chain, run on a multi handle so that the client alone decides how
// long it waits and when it gives up. The concerns it joins live in their
// own files: url_policy (which URLs, which redirects), response_head (the
// head as it arrives), body_pump (the body on its way to the reader),
// connect_phases (the connect and handshake limits) and https_options (what
// every request asks of libcurl, and the trust).
//
// Owns: the libcurl handles, the request under way (its parts each owned by
// the concern that changes it, the error text libcurl writes, and how the
// transfer ended) and the caller's options.

#include "transfer/https/https_client.h"

#include <curl/curl.h>

#include <string>
#include <utility>

#include "base/text.h"
#include "transfer/https/body_pump.h"
#include "transfer/https/connect_phases.h"
#include "transfer/https/https_options.h"
#include "transfer/https/option_gate.h"
#include "transfer/https/response_head.h"
#include "transfer/https/url_policy.h"
#include "transfer/transfer_limits.h"

namespace virelune {
namespace {

constexpr int maxRequests = 10;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

Error requestError(std::string_view url, std::string_view cause, ErrorKind kind = ErrorKind::failure) {
  // The URL quoted so that odd bytes in it stay visible and cannot act on
  // the player's console.
  return Error{"Get " + quotedText(url) + ": " + std::string(cause), kind};
}

// Whether a transfer that ended with `code` ended early in a way a new
// attempt may get past (ErrorKind::transient): a stall, a reset or cut
// connection, a body cut short, a failed HTTP/2 stream. A certificate
// fault, a refused connection or a passed connect limit is not.
bool endedEarly(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// Everything one request of a redirect chain learns while it runs. It is
// reset as one value when the next request starts. libcurl holds the address
// of `errorText` and of the parts its callbacks feed, so it lives inside the
// transfer, which never moves, and is only ever assigned in place once the
// handle that used it is gone.
struct RequestState {
  char errorText[CURL_ERROR_SIZE] = {};
  ResponseHead head;
  BodyPump body;
  ConnectPhases connect;
  bool finished = false;
  std::string failure;     // empty when the transfer ended well
  bool transient = false;  // the failure is one a new attempt may get past
};

}  // namespace

struct HttpsTransfer {
  // First, so that it outlives the handles whose callbacks point at it.
  RequestState request;
  HeaderList headers;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
  bool attached = false;
  HttpsOptions options;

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

void finish(HttpsTransfer& t, std::string failure, bool transient = false) {
  t.detach();
  t.request.finished = true;
  t.request.failure = std::move(failure);
  t.request.transient = transient;
}

std::string describe(const RequestState& r, CURLcode code) {
  if (!r.body.error.empty()) return r.body.error;
  // A body cut short of its announced length (or of its last chunk) is the
  // same fault to the reader whatever the framing was.
  if (code == CURLE_PARTIAL_FILE) return std::string(unexpectedEof);
  // The connect limits are the client's own (connect_phases), so a timeout
  // from libcurl once the connection is ready is its rate limit.
  if (code == CURLE_OPERATION_TIMEDOUT && r.connect.connectionReady) {
    return "transfer stalled (under " + std::to_string(stallBytesPerSecond) + " bytes/s for " +
           std::to_string(stallTime().count()) + " s)";
  }
  if (r.errorText[0] != '\0') return r.errorText;
  return curl_easy_strerror(code);
}

// One round of libcurl's work: moves whatever is ready without blocking.
void perform(HttpsTransfer& t) {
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
    if (result == CURLE_OK) {
      finish(t, std::string());
    } else {
      const bool transient = t.request.body.error.empty() && endedEarly(result);
      finish(t, describe(t.request, result), transient);
    }
  }
}

bool cancelled(const HttpsTransfer& t) { return cancelRequested(t.options.cancel); }

// Blocks until the connection has something for libcurl, or a second at
// most, so that the cancel flag is looked at at least once a second. A
// raised flag ends the transfer, and so does a passed connect or handshake
// limit (connect_phases.h).
void await(HttpsTransfer& t) {
  if (cancelled(t)) {
    finish(t, cancelledCause);
    return;
  }
  if (const auto passed = connectLimitPassed(t.request.connect, t.easy.get())) {
    finish(t, std::string(*passed));
    return;
  }
  const CURLMcode code = curl_multi_poll(t.multi.get(), nullptr, 0, 1000, nullptr);
  if (code != CURLM_OK) finish(t, curl_multi_strerror(code));
}

// Joins the head to the body: once the head is complete, its body is
// dropped when the redirect is followed, and read otherwise.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& r = *static_cast<RequestState*>(user);
  const std::size_t length = size * count;
  if (readHeadLine(r.head, std::string_view(data, length))) {
    const BodyForm form = isFollowedRedirect(r.head)              ? BodyForm::discarded
                          : isGzipEncoded(r.head.contentEncoding) ? BodyForm::gzip
                                                                  : BodyForm::asSent;
    startBody(r.body, form);
  }
  return length;
}

Result<void> startRequest(HttpsTransfer& t, const std::string& url, const OptionGate& gate) {
  // The previous request's handle goes first: nothing may use its state
  // while that is reset.
  t.detach();
  t.easy.reset();
  t.request = RequestState{};
  RequestState& r = t.request;
  t.easy.reset(curl_easy_init());
  if (!t.easy) return fail("cannot create a transfer");

  OptionSetter options{t.easy.get(), gate, std::nullopt};
  VIRELUNE_SET_OPTION(options, CURLOPT_ERRORBUFFER, r.errorText);
  VIRELUNE_SET_OPTION(options, CURLOPT_URL, url.c_str());
  setCommonOptions(options, t.headers.get());
  VIRELUNE_SET_OPTION(options, CURLOPT_HEADERFUNCTION, onHeader);
  VIRELUNE_SET_OPTION(options, CURLOPT_HEADERDATA, &r);
  deliverBodyTo(options, r.body);
  watchConnectPhases(options, r.connect);
  if (t.options.connections != nullptr && t.options.connections->handle() != nullptr) {
    VIRELUNE_SET_OPTION(options, CURLOPT_SHARE, static_cast<CURLSH*>(t.options.connections->handle()));
  }
  if (options.refusal) return fail(*options.refusal);

  if (curl_multi_add_handle(t.multi.get(), t.easy.get()) != CURLM_OK) return fail("cannot start the transfer");
  t.attached = true;
  return {};
}

}  // namespace

Result<HttpsResponse> httpsGet(std::string_view url, const HttpsOptions& options) { return httpsGet(url, options, {}); }

Result<HttpsResponse> httpsGet(std::string_view url, const HttpsOptions& options, const OptionGate& gate) {
  std::unique_ptr<HttpsTransfer, HttpsTransferDeleter> transfer(new HttpsTransfer);
  HttpsTransfer& t = *transfer;
  t.options = options;
  t.multi.reset(curl_multi_init());
  if (options.range && !isSendableHeaderValue(options.range->validator)) {
    return std::unexpected(requestError(url, "the validator to resume with cannot be sent"));
  }
  t.headers = requestHeaders(options.range);
  if (!t.multi || !t.headers) return std::unexpected(requestError(url, "cannot set up the client"));

  std::string current(url);
  for (int request = 1;; ++request) {
    if (const auto refused = urlRefusal(current)) return std::unexpected(requestError(current, *refused));
    if (auto started = startRequest(t, current, gate); !started) {
      return std::unexpected(requestError(current, started.error().message));
    }
    while (!t.request.head.complete && !t.request.finished) {
      perform(t);
      if (!t.request.head.complete && !t.request.finished) await(t);
    }
    if (!t.request.head.complete) {
      return std::unexpected(requestError(current, t.request.failure.empty() ? "no response" : t.request.failure,
                                          t.request.transient ? ErrorKind::transient : ErrorKind::failure));
    }
    if (!isFollowedRedirect(t.request.head)) break;
    std::string next = redirectTarget(current, *t.request.head.location);
    if (request == maxRequests) {
      return std::unexpected(requestError(next, "stopped after " + std::to_string(maxRequests) + " redirects"));
    }
    current = std::move(next);
  }

  const ResponseHead& head = t.request.head;
  HttpsResponse response;
  response.status = head.status;
  response.statusText = head.statusText;
  response.contentEncoding = head.contentEncoding;
  response.finalUrl = current;
  response.validator = strongValidator(head);
  response.etag = strongEtag(head);
  response.acceptsByteRanges = head.acceptsByteRanges;
  if (head.contentRange) response.contentRange = parseContentRange(*head.contentRange);
  if (head.status == 204 || head.status == 304) {
    response.contentLength = 0;  // these never carry a body
  } else if (!isGzipEncoded(head.contentEncoding) && !head.chunked) {
    response.contentLength = head.announcedLength;
  }
  response.transfer = std::move(transfer);
  return response;
}

BodyRead readBody(HttpsResponse& response, std::span<char> buffer) {
  if (!response.transfer) return {0, BodyRead::Outcome::end, {}};
  if (buffer.empty()) return {0, BodyRead::Outcome::more, {}};
  HttpsTransfer& t = *response.transfer;
  RequestState& r = t.request;
  // A body that keeps coming never waits; the flag is looked at here too,
  // and what is still held of the body is dropped with the transfer.
  if (cancelled(t) && !r.finished) {
    finish(t, cancelledCause);
    dropBody(r.body);
  }

  openRead(r.body, buffer);
  if (!r.body.error.empty()) {
    if (!r.finished) finish(t, r.body.error);
  } else if (!r.finished && resumeDue(r.body)) {
    if (curl_easy_pause(t.easy.get(), CURLPAUSE_CONT) != CURLE_OK) finish(t, describe(r, CURLE_RECV_ERROR));
  }
  // Fill the buffer with what is ready; block only while nothing has come.
  while (!readFull(r.body) && !r.finished) {
    const std::size_t before = r.body.filled;
    perform(t);
    if (r.body.filled == before) {
      if (r.body.filled > 0 || r.finished) break;
      await(t);
    }
  }
  const ReadEnd read = closeRead(r.body);
  if (!r.finished || !read.drained) return {read.count, BodyRead::Outcome::more, {}};
  const bool transient = r.body.error.empty() && r.transient;
  std::string failure = r.body.error.empty() ? r.failure : r.body.error;
  if (failure.empty()) failure = bodyFault(r.body);
  if (failure.empty()) return {read.count, BodyRead::Outcome::end, {}};
  return {read.count, BodyRead::Outcome::failed, Error{failure, transient ? ErrorKind::transient : ErrorKind::failure}};
}

}  // namespace virelune
