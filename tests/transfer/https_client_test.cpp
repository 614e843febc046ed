#include "transfer/https_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "support/https_fixture.h"
#include "support/nginx.h"
#include "support/proxy.h"
#include "support/server_process.h"
#include "support/tls_server.h"

namespace virelune {
namespace {

using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::Reply;
using testing::reply;
using testing::replyRedirect;
using testing::ServerMode;
using testing::TlsServer;

// Everything one body gave, read to its end or to its failure.
struct BodyResult {
  std::string body;
  std::vector<std::size_t> counts;  // bytes delivered by each read
  bool ended = false;
  std::optional<Error> error;
};

BodyResult readAll(HttpsResponse& response, std::size_t bufferSize = 32768) {
  BodyResult result;
  std::vector<char> buffer(bufferSize);
  // Bounded, so that a body that never ends fails the test instead of
  // hanging it.
  for (int reads = 0; reads < 2'000'000; ++reads) {
    const BodyRead read = readBody(response, buffer);
    result.counts.push_back(read.count);
    result.body.append(buffer.data(), std::min(read.count, buffer.size()));
    if (read.outcome == BodyRead::Outcome::end) {
      result.ended = true;
      return result;
    }
    if (read.outcome == BodyRead::Outcome::failed) {
      result.error = read.error;
      return result;
    }
  }
  ADD_FAILURE() << "the body never ended";
  return result;
}

// Some text that compresses well and spans several reads.
std::string sampleText(std::size_t lines) {
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) text += "line " + std::to_string(i) + " of the sample body\n";
  return text;
}

class HttpsClientTest : public testing::HttpsFixture {};

// --- final responses --------------------------------------------------------

struct StatusCase {
  int status;
  Reply reply;
  std::string statusText;
  // Accepted announced lengths. 204 and 304 never carry a body, so either
  // "empty" (0) or "none announced" (-1) describes them correctly.
  std::vector<std::int64_t> contentLengths;
  std::string body;
};

TEST_F(HttpsClientTest, FinalResponsesGiveStatusTextLengthAndBody) {
  const std::vector<StatusCase> cases = {
      {200, reply(200, "hello"), "200 OK", {5}, "hello"},
      {204, reply(204), "204 No Content", {0, -1}, ""},
      {300, reply(300, "choices", {{"Location", "/elsewhere"}}), "300 Multiple Choices", {7}, "choices"},
      {302, reply(302, "found"), "302 Found", {5}, "found"},
      {304, reply(304), "304 Not Modified", {0, -1}, ""},
      {399, testing::replyWithReason(399, "Whatever Comes", "x"), "399 Whatever Comes", {1}, "x"},
      {400, reply(400, "bad"), "400 Bad Request", {3}, "bad"},
      {404, reply(404, "missing\n"), "404 Not Found", {8}, "missing\n"},
      {500, reply(500, "broken"), "500 Internal Server Error", {6}, "broken"},
  };
  server_.route("/elsewhere", reply(200, "followed"));
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.statusText);
    const std::string path = "/status/" + std::to_string(c.status);
    server_.route(path, c.reply);
    auto response = httpsGet(server_.url(path));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->statusText, c.statusText);
    EXPECT_TRUE(std::ranges::count(c.contentLengths, response->contentLength) == 1)
        << "contentLength " << response->contentLength;
    const BodyResult body = readAll(*response);
    EXPECT_TRUE(body.ended) << (body.error ? body.error->message : "");
    EXPECT_EQ(body.body, c.body);
    EXPECT_EQ(server_.requestCount(path), 1);
  }
  // A 300 names a Location, but only the five redirect codes are followed.
  EXPECT_EQ(server_.requestCount("/elsewhere"), 0);
}

// --- redirects --------------------------------------------------------------

TEST_F(HttpsClientTest, EachRedirectStatusIsFollowed) {
  server_.route("/to", reply(200, "arrived"));
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    const std::string from = "/from/" + std::to_string(code);
    server_.route(from, replyRedirect(code, server_.url("/to")));
    auto response = httpsGet(server_.url(from));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(readAll(*response).body, "arrived");
  }
  EXPECT_EQ(server_.requestCount("/to"), 5);
  for (const HttpRequest& request : server_.requests()) EXPECT_EQ(request.method, "GET");
}

TEST_F(HttpsClientTest, RelativeLocationIsResolvedAgainstTheCurrentURL) {
  struct Case {
    std::string from, location, to;
  };
  const std::vector<Case> cases = {
      {"/dir/start", "/final", "/final"},
      {"/dir/start", "sibling", "/dir/sibling"},
      {"/dir/sub/start", "../up", "/dir/up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    server_.route(c.from, replyRedirect(302, c.location));
    server_.route(c.to, reply(200, "at " + c.to));
    auto response = httpsGet(server_.url(c.from));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(readAll(*response).body, "at " + c.to);
  }
}

// A chain /hop/0 -> /hop/1 -> ... of `redirects` redirects (cycling through
// the five followed codes), then a 200 at /hop/<redirects>.
void routeChain(TlsServer& server, int redirects) {
  const int codes[] = {301, 302, 303, 307, 308};
  for (int hop = 0; hop < redirects; ++hop) {
    server.route("/hop/" + std::to_string(hop), replyRedirect(codes[hop % 5], "/hop/" + std::to_string(hop + 1)));
  }
  server.route("/hop/" + std::to_string(redirects), reply(200, "end of chain"));
}

TEST_F(HttpsClientTest, NineRedirectsMakeTenRequestsAndSucceed) {
  routeChain(server_, 9);
  auto response = httpsGet(server_.url("/hop/0"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(readAll(*response).body, "end of chain");
  EXPECT_EQ(server_.requests().size(), 10u);
}

TEST_F(HttpsClientTest, TenthRedirectStopsTheRequest) {
  routeChain(server_, 10);
  auto response = httpsGet(server_.url("/hop/0"));
  ASSERT_FALSE(response);
  const std::string& message = response.error().message;
  EXPECT_TRUE(message.starts_with("Get \"" + server_.url("/hop/"))) << message;
  EXPECT_TRUE(message.ends_with("\": stopped after 10 redirects")) << message;
  EXPECT_EQ(server_.requests().size(), 10u);
  EXPECT_EQ(server_.requestCount("/hop/10"), 0);
}

// --- https only -------------------------------------------------------------

// A plain listener that hangs up at once: a client that wrongly connected
// would be counted, and would not wait forever for an answer.
TEST_F(HttpsClientTest, RedirectToPlainHttpFailsBeforeConnecting) {
  TlsServer plain(ca_, ServerMode::hangUpOnAccept);
  const std::string target = "http://127.0.0.1:" + std::to_string(plain.port()) + "/plain";
  server_.route("/to-plain", replyRedirect(302, target));
  auto response = httpsGet(server_.url("/to-plain"));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().message.starts_with("Get \"")) << response.error().message;
  EXPECT_EQ(plain.connectionCount(), 0);
}

TEST_F(HttpsClientTest, PlainHttpURLFailsBeforeConnecting) {
  TlsServer plain(ca_, ServerMode::hangUpOnAccept);
  const std::string url = "http://127.0.0.1:" + std::to_string(plain.port()) + "/plain";
  auto response = httpsGet(url);
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().message.starts_with("Get \"" + url + "\": ")) << response.error().message;
  EXPECT_EQ(plain.connectionCount(), 0);
}

// --- bodies -----------------------------------------------------------------

TEST_F(HttpsClientTest, GzipBodyIsDecodedAndItsLengthUnknown) {
  const std::string text = sampleText(5000);
  server_.route("/gzip", testing::replyGzip(text));
  auto response = httpsGet(server_.url("/gzip"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->contentLength, -1);
  const BodyResult body = readAll(*response);
  EXPECT_TRUE(body.ended);
  EXPECT_TRUE(body.body == text) << "decoded body differs; " << body.body.size() << " bytes";
}

TEST_F(HttpsClientTest, ChunkedBodyHasNoLength) {
  server_.route("/chunked", testing::replyChunked({"first ", "second ", "third"}));
  auto response = httpsGet(server_.url("/chunked"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->contentLength, -1);
  const BodyResult body = readAll(*response);
  EXPECT_TRUE(body.ended);
  EXPECT_EQ(body.body, "first second third");
}

TEST_F(HttpsClientTest, EmptyBodyAnnouncesZeroAndEnds) {
  server_.route("/empty", reply(200));
  auto response = httpsGet(server_.url("/empty"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->contentLength, 0);
  const BodyResult body = readAll(*response);
  EXPECT_TRUE(body.ended);
  EXPECT_EQ(body.body, "");
}

// Whether the server ends the TLS session in order or just drops the TCP
// connection, a body short of its announced length is a read error, after
// the bytes that did come.
TEST_F(HttpsClientTest, BodyShorterThanAnnouncedIsUnexpectedEOF) {
  const std::string part(40, 'p');
  for (bool orderly : {false, true}) {
    SCOPED_TRACE(orderly ? "close_notify" : "hang up");
    const std::string path = orderly ? "/short/orderly" : "/short/abrupt";
    server_.route(path, testing::replyShort(100, part, orderly));
    auto response = httpsGet(server_.url(path));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->contentLength, 100);
    const BodyResult body = readAll(*response);
    EXPECT_FALSE(body.ended);
    ASSERT_TRUE(body.error);
    EXPECT_EQ(body.error->message, "unexpected EOF");
    EXPECT_EQ(body.body, part);
  }
}

TEST_F(HttpsClientTest, ReadsNeverExceedTheBuffer) {
  std::string data(100'000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  const std::vector<std::pair<std::string, Reply>> forms = {
      {"/length", reply(200, data)},
      {"/gzip", testing::replyGzip(data)},
      {"/chunked", testing::replyChunked({data.substr(0, 60'000), data.substr(60'000)})},
  };
  for (const auto& [path, answer] : forms) server_.route(path, answer);
  for (std::size_t bufferSize : {1u, 7u, 4096u, 32768u}) {
    for (const auto& [path, answer] : forms) {
      SCOPED_TRACE(path + " with a buffer of " + std::to_string(bufferSize));
      auto response = httpsGet(server_.url(path));
      ASSERT_TRUE(response) << response.error().message;
      const BodyResult body = readAll(*response, bufferSize);
      EXPECT_TRUE(body.ended);
      EXPECT_TRUE(body.body == data) << body.body.size() << " bytes";
      EXPECT_LE(std::ranges::max(body.counts), bufferSize);
    }
  }
}

// --- failures without a response ----------------------------------------------

TEST_F(HttpsClientTest, NoResponseFailsNamingTheURL) {
  testing::TestCa stranger;
  TlsServer untrusted(stranger);
  TlsServer hangsUp(ca_, ServerMode::hangUpOnAccept);
  server_.route("/no-answer", Reply{testing::hangUp()});
  const int closedPort = testing::freeLoopbackPort();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"certificate from an unknown CA", untrusted.url("/x")},
      {"closed before TLS", hangsUp.url("/x")},
      {"closed after the request", server_.url("/no-answer")},
      {"connection refused", "https://127.0.0.1:" + std::to_string(closedPort) + "/x"},
  };
  for (const auto& [name, url] : cases) {
    SCOPED_TRACE(name);
    auto response = httpsGet(url);
    ASSERT_FALSE(response);
    const std::string prefix = "Get \"" + url + "\": ";
    EXPECT_TRUE(response.error().message.starts_with(prefix)) << response.error().message;
    EXPECT_GT(response.error().message.size(), prefix.size()) << "no cause given";
  }
  EXPECT_TRUE(untrusted.requests().empty()) << "a request went to an unverified server";
}

// A server that takes the TCP connection and never starts TLS must not hold
// the launcher forever: the handshake has ten seconds. This one test waits
// out that limit for real.
TEST_F(HttpsClientTest, SilentServerEndsWithTheHandshakeTimeout) {
  TlsServer silent(ca_, ServerMode::silentTcp);
  const std::string url = silent.url("/x");
  const auto started = std::chrono::steady_clock::now();
  auto response = httpsGet(url);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message, "Get \"" + url + "\": TLS handshake timeout");
  EXPECT_GE(waited, 10s);
  EXPECT_LT(waited, 30s) << "the handshake limit, not the connection limit, should end it";
}

// --- what goes out ------------------------------------------------------------

TEST_F(HttpsClientTest, RequestCarriesOnlyHostUserAgentAndAcceptEncoding) {
  server_.route("/look", reply(200, "seen"));
  auto response = httpsGet(server_.url("/look"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(readAll(*response).body, "seen");

  const std::vector<HttpRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequest& request = requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/look");
  for (const auto& [name, value] : request.headers) {
    const std::string lower = lowerCase(name);
    EXPECT_TRUE(lower == "host" || lower == "user-agent" || lower == "accept-encoding")
        << "unexpected header " << name << ": " << value;
  }
  EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  ASSERT_TRUE(request.header("User-Agent"));
  EXPECT_FALSE(request.header("User-Agent")->empty());
  ASSERT_TRUE(request.header("Accept-Encoding"));
  EXPECT_NE(request.header("Accept-Encoding")->find("gzip"), std::string::npos);
}

// --- proxies ------------------------------------------------------------------

class HttpsProxyTest : public HttpsClientTest {
 protected:
  testing::TinyProxy proxy_;
};

TEST_F(HttpsProxyTest, ProxyVariableSendsTheRequestThroughTheProxy) {
  server_.route("/via", reply(200, "through"));
  for (const char* variable : {"HTTPS_PROXY", "https_proxy"}) {
    SCOPED_TRACE(variable);
    testing::EnvGuard env;
    env.set(variable, proxy_.url());
    const int before = proxy_.connectCount(server_.port());
    auto response = httpsGet(server_.url("/via"));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(readAll(*response).body, "through");
    EXPECT_EQ(proxy_.connectCount(server_.port()), before + 1);
  }
}

TEST_F(HttpsProxyTest, NoProxyListReachesTheHostDirectly) {
  server_.route("/direct", reply(200, "direct"));
  for (const char* variable : {"NO_PROXY", "no_proxy"}) {
    SCOPED_TRACE(variable);
    testing::EnvGuard env;
    env.set("HTTPS_PROXY", proxy_.url());
    env.set(variable, "127.0.0.1");
    auto response = httpsGet(server_.url("/direct"));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(readAll(*response).body, "direct");
  }
  EXPECT_EQ(proxy_.connectCount(server_.port()), 0);
  EXPECT_EQ(server_.requestCount("/direct"), 2);
}

// --- HTTP/2 -------------------------------------------------------------------

TEST_F(HttpsClientTest, Http2IsUsedWhenTheServerOffersIt) {
  testing::NginxServer nginx(ca_);
  testing::writeFile(nginx.root() + "/hello.txt", "hello over h2\n");

  auto found = httpsGet(nginx.url("/hello.txt"));
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->status, 200);
  EXPECT_EQ(found->statusText, "200 OK");
  EXPECT_EQ(found->contentLength, 14);
  EXPECT_EQ(readAll(*found).body, "hello over h2\n");

  // HTTP/2 carries no reason phrase; the standard one stands in.
  auto missing = httpsGet(nginx.url("/missing"));
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->statusText, "404 Not Found");

  const std::vector<std::string> log = nginx.accessLog(2, 5s);
  EXPECT_EQ(log, (std::vector<std::string>{"HTTP/2.0 200 /hello.txt", "HTTP/2.0 404 /missing"}));
}

}  // namespace
}  // namespace virelune
