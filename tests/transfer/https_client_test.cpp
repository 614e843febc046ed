#include "transfer/https/https_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "support/https_fixture.h"
#include "support/nginx.h"
#include "support/proxy.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"
#include "transfer/https/connect_phases.h"
#include "transfer/https/option_gate.h"

namespace virelune {
namespace {

using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::pauseFor;
using testing::Reply;
using testing::reply;
using testing::replyRedirect;
using testing::replyRedirectWithBody;
using testing::responseHead;
using testing::sendBytes;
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
  EXPECT_EQ(response.error().message, "Get \"" + server_.url("/hop/10") + "\": stopped after 10 redirects");
  EXPECT_EQ(server_.requests().size(), 10u);
  EXPECT_EQ(server_.requestCount("/hop/10"), 0);
}

TEST_F(HttpsClientTest, LateBodiedRedirectChainsCountEveryHop) {
  for (int hops : {9, 10}) {
    SCOPED_TRACE(hops);
    const std::string base = "/late" + std::to_string(hops) + "/";
    for (int hop = 0; hop < hops; ++hop) {
      server_.route(base + std::to_string(hop),
                    replyRedirectWithBody(302, base + std::to_string(hop + 1), "redirecting\n", 300ms));
    }
    server_.route(base + std::to_string(hops), reply(200, "end of chain"));
    auto response = httpsGet(server_.url(base + "0"));
    if (hops == 9) {
      ASSERT_TRUE(response) << response.error().message;
      EXPECT_EQ(readAll(*response).body, "end of chain");
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().message, "Get \"" + server_.url(base + "10") + "\": stopped after 10 redirects");
      EXPECT_EQ(server_.requestCount(base + "10"), 0);
    }
  }
}

// The target is the first Location of the last head: an informational head
// before it leaves nothing behind, and an empty Location names no target.
TEST_F(HttpsClientTest, FirstLocationOfTheFinalHeadNamesTheTarget) {
  struct Case {
    std::string name;
    std::string answer;
    int status;
    std::string body;
  };
  const std::string early = "HTTP/1.1 103 Early Hints\r\nLocation: /second\r\nLink: </style.css>\r\n\r\n";
  const std::vector<Case> cases = {
      {"two Locations", responseHead(302, {{"Location", "/first"}, {"Location", "/second"}, {"Content-Length", "0"}}),
       200, "at first"},
      {"an empty Location", responseHead(302, {{"Location", ""}, {"Content-Length", "5"}}) + "final", 302, "final"},
      {"an empty Location before another",
       responseHead(302, {{"Location", " "}, {"Location", "/second"}, {"Content-Length", "5"}}) + "final", 302,
       "final"},
      {"a 1xx head's Location", early + responseHead(302, {{"Content-Length", "5"}}) + "final", 302, "final"},
      {"a 1xx head, then a redirect", early + responseHead(303, {{"Location", "/first"}, {"Content-Length", "0"}}), 200,
       "at first"},
  };
  server_.route("/first", reply(200, "at first"));
  server_.route("/second", reply(200, "at second"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string path = "/heads/" + std::to_string(i);
    server_.route(path, Reply{sendBytes(cases[i].answer)});
    auto response = httpsGet(server_.url(path));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, cases[i].status);
    EXPECT_EQ(readAll(*response).body, cases[i].body);
  }
  EXPECT_EQ(server_.requestCount("/second"), 0);
}

// What a client asked for after a redirect: the request target and Host of
// the request that followed it.
struct FollowUp {
  std::string target;
  std::string host;
  bool operator==(const FollowUp&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FollowUp& followUp) {
  return out << "GET " << ::testing::PrintToString(followUp.target) << " Host "
             << ::testing::PrintToString(followUp.host);
}

// The request that came to `server` after the first of those from `since` on,
// if one did.
std::optional<FollowUp> followUpSince(const TlsServer& server, std::size_t since) {
  const std::vector<HttpRequest> requests = server.requests();
  if (requests.size() < since + 2) return std::nullopt;
  const HttpRequest& next = requests[since + 1];
  return FollowUp{next.target, next.header("Host").value_or("")};
}

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// What libcurl itself requests after `url` redirects, when a plain handle
// follows the redirect on its own. Whether it follows the redirect at all
// is its own call.
std::optional<FollowUp> followedByLibcurl(const TlsServer& server, const std::string& url, const testing::TestCa& ca) {
  const std::size_t before = server.requests().size();
  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  EXPECT_TRUE(easy);
  if (!easy) return std::nullopt;
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_MAXREDIRS, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_CAINFO, ca.pemFile().c_str());
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_perform(easy.get());  // a redirect it refuses to follow fails it, which is an answer too
  return followUpSince(server, before);
}

// Every Location, absolute or relative, leads exactly where libcurl would go
// if it followed the redirect itself: the same request target (spaces as
// %20, bytes from 0x80 up as %XX, dot segments removed) on the same host. A
// Location libcurl cannot parse is followed by neither.
TEST_F(HttpsClientTest, RedirectTargetsAreWhatLibcurlItselfWouldRequest) {
  struct Case {
    std::string name;
    std::string location;  // "{origin}" and "{port}" stand for this server's
    bool followed;
    // Where it must lead, when stated; "{case}" stands for the case's folder.
    std::optional<std::string> target = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"absolute, with a space", "{origin}/Virelune Data.bin", true, "/Virelune%20Data.bin"},
      {"absolute, bytes beyond ASCII",
       "{origin}/Donn\xC3\xA9"
       "es/\xFF.bin",
       true, "/Donn%c3%a9es/%ff.bin"},
      {"absolute, spaces in path and query", "{origin}/get file?name=Virelune Data&v=1", true},
      {"absolute, already encoded", "{origin}/a%20b%2Fc?x=%41", true},
      {"absolute, a space in the fragment", "{origin}/a b#part two", false},
      {"absolute, no path", "{origin}", true},
      {"absolute, dot segments", "{origin}/a/./b/../../c d", true},
      {"absolute, host in capitals", "HTTPS://LOCALHOST:{port}/Caps Path", true},
      {"relative, space and bytes beyond ASCII", "x y\xC3\xA9?a b", true, "{case}/dir/sub/x%20y%c3%a9?a+b"},
      {"relative, from the root", "/Virelune Data.bin", true, "/Virelune%20Data.bin"},
      {"relative, dot segments", "../up/./x y", true},
      {"scheme-relative", "//localhost:{port}/Virelune Data.bin", true},
      {"a query alone", "?only q", true},
      {"a fragment alone", "#frag x", true},
      {"a path and a fragment", "/frag x#part y", true},
      {"white space around", " \t/padded path \t", true},
      {"a tab inside", "/a\tb", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string folder = "/case" + std::to_string(i);
    const auto expand = [&](std::string text) {
      const std::pair<std::string_view, std::string> keys[] = {
          {"{origin}", "https://127.0.0.1:" + std::to_string(server_.port())},
          {"{port}", std::to_string(server_.port())},
          {"{case}", folder},
      };
      for (const auto& [key, value] : keys) {
        for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
      }
      return text;
    };
    const std::string location = expand(c.location);
    // Only the first request redirects, so a target on the same path ends
    // there.
    server_.route(folder + "/dir/sub/start", [location](const HttpRequest& request) {
      return request.target.ends_with("?old=1") ? replyRedirect(302, location) : reply(200, "arrived");
    });
    const std::string url = server_.url(folder + "/dir/sub/start?old=1");

    const std::optional<FollowUp> libcurls = followedByLibcurl(server_, url, ca_);
    const std::size_t before = server_.requests().size();
    auto response = httpsGet(url);
    const std::optional<FollowUp> ours = followUpSince(server_, before);
    EXPECT_EQ(ours, libcurls);
    EXPECT_EQ(libcurls.has_value(), c.followed) << "libcurl did not do what this case expects of it";
    EXPECT_EQ(response.has_value(), c.followed) << (response ? response->statusText : response.error().message);
    if (c.target && ours) {
      EXPECT_EQ(ours->target, expand(*c.target));
    }
  }
}

// A target that is not https, or does not parse, is refused before anything
// is sent, and the message names it as it was resolved.
TEST_F(HttpsClientTest, RefusedRedirectTargetsAreNamedAsResolved) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:1/x", "\"http://127.0.0.1:1/x\": unsupported protocol scheme \"http\": only https is allowed"},
      {"ftp://host/a b", "\"ftp://host/a%20b\": unsupported protocol scheme \"ftp\": only https is allowed"},
      {"https://host:99999/",
       "\"https://host:99999/\": invalid URL: Port number was not a decimal number between 0 and 65535"},
      {"/a\tb", "\"/a\\x09b\": invalid URL: Bad scheme"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    const std::string path = "/refused/" + std::to_string(i);
    server_.route(path, replyRedirect(302, cases[i].first));
    auto response = httpsGet(server_.url(path));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message, "Get " + cases[i].second);
  }
  EXPECT_EQ(server_.requests().size(), cases.size());
}

// --- https only -------------------------------------------------------------

// A plain http URL, asked for or redirected to, is refused before anything
// is sent to it. The plain listener hangs up at once: a client that wrongly
// connected would be counted, and would not wait forever for an answer.
TEST_F(HttpsClientTest, PlainHttpFailsBeforeConnecting) {
  TlsServer plain(ca_, ServerMode::hangUpOnAccept);
  const std::string target = "http://127.0.0.1:" + std::to_string(plain.port()) + "/plain";
  server_.route("/to-plain", replyRedirect(302, target));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"asked for", target},
      {"redirected to", server_.url("/to-plain")},
  };
  for (const auto& [name, url] : cases) {
    SCOPED_TRACE(name);
    auto response = httpsGet(url);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message,
              "Get \"" + target + "\": unsupported protocol scheme \"http\": only https is allowed");
  }
  EXPECT_EQ(plain.connectionCount(), 0);
  EXPECT_EQ(server_.requestCount("/to-plain"), 1);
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

TEST_F(HttpsClientTest, GzipBodyEndsOnlyWithItsLastMember) {
  const std::string first = sampleText(300);
  const std::string second = "and a second member\n";
  const std::string packed = testing::gzipCompress(first);
  struct Case {
    std::string name;
    std::string sent;
    std::string body;   // what the reader gets
    std::string error;  // the read's error, "" when it ends well
  };
  const std::vector<Case> cases = {
      {"two members", packed + testing::gzipCompress(second), first + second, ""},
      {"empty", "", "", ""},
      {"cut inside its member", packed.substr(0, packed.size() - 6), first, "unexpected EOF"},
      {"not gzip at all", "plain text, mislabelled", "", "gzip: incorrect header check"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "/members/" + std::to_string(i);
    server_.route(path, reply(200, c.sent, {{"Content-Encoding", "gzip"}}));
    auto response = httpsGet(server_.url(path));
    ASSERT_TRUE(response) << response.error().message;
    const BodyResult body = readAll(*response, 1000);
    if (c.error.empty()) {
      EXPECT_TRUE(body.ended) << (body.error ? body.error->message : "");
      EXPECT_TRUE(body.body == c.body) << body.body.size() << " bytes";
    } else {
      ASSERT_TRUE(body.error);
      EXPECT_EQ(body.error->message, c.error);
      // What came before the fault is handed over; the lost tail is not.
      EXPECT_TRUE(c.body.starts_with(body.body)) << body.body.size() << " bytes";
    }
  }
}

// --- failures without a response ----------------------------------------------

// Whether `message` is one of `wanted`, where "{ms}" in a wanted message
// stands for a count of milliseconds, which depends on the machine.
bool isOneOf(const std::string& message, const std::vector<std::string>& wanted) {
  return std::ranges::any_of(wanted, [&](const std::string& want) {
    const std::size_t at = want.find("{ms}");
    if (at == std::string::npos) return message == want;
    const std::string_view before = std::string_view(want).substr(0, at);
    const std::string_view after = std::string_view(want).substr(at + 4);
    if (message.size() <= before.size() + after.size()) return false;
    if (!message.starts_with(before) || !message.ends_with(after)) return false;
    const std::string_view count =
        std::string_view(message).substr(before.size(), message.size() - before.size() - after.size());
    return std::ranges::all_of(count, [](char c) { return c >= '0' && c <= '9'; });
  });
}

// The cause is libcurl's own wording of what went wrong (and its TLS
// library's, whose words differ on a Mac). A peer that hangs up before the
// handshake is seen as an end of stream, or as a reset when the client's
// first message was already on its way.
TEST_F(HttpsClientTest, NoResponseFailsNamingTheURL) {
  testing::TestCa stranger;
  TlsServer untrusted(stranger);
  TlsServer hangsUp(ca_, ServerMode::hangUpOnAccept);
  server_.route("/no-answer", Reply{testing::hangUp()});
  const std::string closedPort = std::to_string(testing::freeLoopbackPort());
  const std::string hangsUpAt = "in connection to 127.0.0.1:" + std::to_string(hangsUp.port()) + " ";
  struct Case {
    std::string name;
    std::string url;
    std::vector<std::string> causes;  // any one of them
  };
  const std::vector<Case> cases = {
      {"certificate from an unknown CA",
       untrusted.url("/x"),
       {"SSL certificate problem: unable to get local issuer certificate"}},
      {"closed before TLS",
       hangsUp.url("/x"),
       {"OpenSSL SSL_connect: SSL_ERROR_SYSCALL " + hangsUpAt,
        "OpenSSL SSL_connect: Connection reset by peer " + hangsUpAt}},
      {"closed after the request", server_.url("/no-answer"), {"Empty reply from server"}},
      {"connection refused",
       "https://127.0.0.1:" + closedPort + "/x",
       {"Failed to connect to 127.0.0.1 port " + closedPort + " after {ms} ms: Couldn't connect to server"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = httpsGet(c.url);
    ASSERT_FALSE(response);
    std::vector<std::string> messages;
    for (const std::string& cause : c.causes) messages.push_back("Get \"" + c.url + "\": " + cause);
    EXPECT_TRUE(isOneOf(response.error().message, messages))
        << ::testing::PrintToString(response.error().message) << " is none of " << ::testing::PrintToString(messages);
  }
  EXPECT_TRUE(untrusted.requests().empty()) << "a request went to an unverified server";
}

// A server that takes the TCP connection and never starts TLS must not hold
// the launcher forever: the handshake has its limit (ten seconds as shipped,
// less in a test build), counted through a proxy from the moment its tunnel
// stands. These cases wait out that limit for real.
TEST_F(HttpsClientTest, SilentServerEndsWithTheHandshakeTimeout) {
  TlsServer silent(ca_, ServerMode::silentTcp);
  const std::string url = silent.url("/x");
  for (bool tunnelled : {false, true}) {
    SCOPED_TRACE(tunnelled ? "through a proxy's tunnel" : "direct");
    std::optional<testing::SlowTunnelProxy> proxy;
    testing::EnvGuard env;
    if (tunnelled) env.set("HTTPS_PROXY", proxy.emplace(0ms).url());
    const auto started = std::chrono::steady_clock::now();
    auto response = httpsGet(url);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message, "Get \"" + url + "\": TLS handshake timeout");
    if (proxy) {
      EXPECT_EQ(proxy->tunnelCount(), 1);
    }
    EXPECT_GE(waited, handshakeLimit);
    EXPECT_LT(waited, connectLimit) << "the handshake limit, not the connection limit, should end it";
  }
}

// --- cancellation --------------------------------------------------------------

TEST_F(HttpsClientTest, RaisedCancelFlagEndsTheWaitAsInterrupted) {
  // The server would answer only after a minute; the flag is already up.
  server_.route("/stalled", Reply{pauseFor(60s), sendBytes(responseHead(200, {{"Content-Length", "2"}}) + "ok")});
  CancelFlag raised{true};
  auto refused = httpsGet(server_.url("/stalled"), {&raised});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Get \"" + server_.url("/stalled") + "\": interrupted");

  // Raised while the body is under way, it fails the next read that waits.
  server_.route("/stalls-mid-body", Reply{sendBytes(responseHead(200, {{"Content-Length", "20"}}) + "first part"),
                                          pauseFor(60s), sendBytes("second one")});
  CancelFlag later{false};
  auto response = httpsGet(server_.url("/stalls-mid-body"), {&later});
  ASSERT_TRUE(response) << response.error().message;
  std::vector<char> buffer(100);
  std::string received;
  while (received.size() < 10) {
    const BodyRead read = readBody(*response, buffer);
    ASSERT_EQ(read.outcome, BodyRead::Outcome::more);
    received.append(buffer.data(), read.count);
  }
  EXPECT_EQ(received, "first part");
  later = true;
  const BodyRead read = readBody(*response, buffer);
  EXPECT_EQ(read.count, 0u);
  EXPECT_EQ(read.outcome, BodyRead::Outcome::failed);
  EXPECT_EQ(read.error.message, "interrupted");

  // A body that keeps coming gives no wait to look in: the next read fails
  // all the same, though more data is at hand.
  server_.route("/streams", reply(200, std::string(1'000'000, 's')));
  CancelFlag streaming{false};
  auto streamed = httpsGet(server_.url("/streams"), {&streaming});
  ASSERT_TRUE(streamed) << streamed.error().message;
  const BodyRead first = readBody(*streamed, buffer);
  ASSERT_EQ(first.outcome, BodyRead::Outcome::more);
  streaming = true;
  const BodyRead stopped = readBody(*streamed, buffer);
  EXPECT_EQ(stopped.outcome, BodyRead::Outcome::failed);
  EXPECT_EQ(stopped.error.message, "interrupted");
}

// --- libcurl versions -----------------------------------------------------------

std::string libcurlVersion() { return curl_version_info(CURLVERSION_NOW)->version; }

// The option naming the allowed protocols as text, where the headers have it
// (7.85 on); a client built against older ones sets only the bit mask.
#if LIBCURL_VERSION_NUM >= 0x075500
constexpr std::optional<CURLoption> protocolsText = CURLOPT_PROTOCOLS_STR;
#else
constexpr std::optional<CURLoption> protocolsText = std::nullopt;
#endif

// An older libcurl answers an option it does not know with
// CURLE_UNKNOWN_OPTION. Whatever option that is, the request fails before
// anything is sent, naming it, instead of running without it.
TEST_F(HttpsClientTest, OptionTheLibcurlRefusesFailsTheRequestNamingIt) {
  server_.route("/options", reply(200, "ok"));
  const std::string url = server_.url("/options");
  std::vector<CURLoption> asked;
  auto recorded = httpsGet(url, {}, [&](CURLoption option) {
    asked.push_back(option);
    return CURLE_OK;
  });
  ASSERT_TRUE(recorded) << recorded.error().message;
  EXPECT_EQ(readAll(*recorded).body, "ok");
  ASSERT_TRUE(std::ranges::count(asked, CURLOPT_PREREQFUNCTION) == 1);

  const std::string prefix = "Get \"" + url + "\": libcurl " + libcurlVersion() + " refused option CURLOPT_";
  for (const CURLoption refused : asked) {
    if (refused == protocolsText) continue;  // has a fallback of its own
    SCOPED_TRACE(refused);
    auto response =
        httpsGet(url, {}, [&](CURLoption option) { return option == refused ? CURLE_UNKNOWN_OPTION : CURLE_OK; });
    ASSERT_FALSE(response);
    const std::string& message = response.error().message;
    EXPECT_TRUE(message.starts_with(prefix)) << message;
    EXPECT_TRUE(message.ends_with(": An unknown option was passed in to libcurl")) << message;
  }
  EXPECT_EQ(server_.requestCount("/options"), 1);

  // Without its prerequest callback the handshake limit could not tell a
  // slow server from a stalled handshake.
  auto response = httpsGet(
      url, {}, [](CURLoption option) { return option == CURLOPT_PREREQFUNCTION ? CURLE_UNKNOWN_OPTION : CURLE_OK; });
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message, "Get \"" + url + "\": libcurl " + libcurlVersion() +
                                          " refused option CURLOPT_PREREQFUNCTION: An unknown option was passed in "
                                          "to libcurl");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
constexpr CURLoption protocolMask = CURLOPT_PROTOCOLS;  // what libcurl before 7.85 has
#pragma GCC diagnostic pop

// A libcurl before 7.85, run with or built against, lacks
// CURLOPT_PROTOCOLS_STR; the older bit mask serves, and a redirect to plain
// http is still refused.
TEST_F(HttpsClientTest, LibcurlWithoutProtocolsStrUsesTheProtocolMask) {
  std::vector<CURLoption> asked;
  const OptionGate olderLibcurl = [&](CURLoption option) {
    asked.push_back(option);
    return option == protocolsText ? CURLE_UNKNOWN_OPTION : CURLE_OK;
  };
  server_.route("/old", reply(200, "served"));
  auto response = httpsGet(server_.url("/old"), {}, olderLibcurl);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(readAll(*response).body, "served");
  EXPECT_TRUE(std::ranges::count(asked, protocolMask) == 1);

  TlsServer plain(ca_, ServerMode::hangUpOnAccept);
  server_.route("/old-to-plain", replyRedirect(302, "http://127.0.0.1:" + std::to_string(plain.port()) + "/x"));
  auto refused = httpsGet(server_.url("/old-to-plain"), {}, olderLibcurl);
  ASSERT_FALSE(refused);
  EXPECT_EQ(plain.connectionCount(), 0);

  auto neither = httpsGet(server_.url("/old"), {}, [](CURLoption option) {
    return option == protocolsText || option == protocolMask ? CURLE_UNKNOWN_OPTION : CURLE_OK;
  });
  ASSERT_FALSE(neither);
  EXPECT_NE(neither.error().message.find("refused option CURLOPT_PROTOCOLS:"), std::string::npos)
      << neither.error().message;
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

// Through a tunnel, the proxy's own 200 never stands in for the server's
// answer: the caller sees what the server said.
TEST_F(HttpsClientTest, ServerAnswersThroughATunnelAreTheServers) {
  testing::SlowTunnelProxy proxy(0ms);
  env_.set("HTTPS_PROXY", proxy.url());
  server_.route("/tunnel/missing", reply(404, "not here"));
  server_.route("/tunnel/moved", replyRedirectWithBody(302, "/tunnel/there", "redirecting\n", 300ms));
  server_.route("/tunnel/there", reply(200, "there"));

  auto missing = httpsGet(server_.url("/tunnel/missing"));
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(missing->statusText, "404 Not Found");
  EXPECT_EQ(readAll(*missing).body, "not here");

  auto moved = httpsGet(server_.url("/tunnel/moved"));
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(readAll(*moved).body, "there");
  EXPECT_GE(proxy.tunnelCount(), 2);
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

// Over HTTP/2 too, a redirect is followed as soon as its head is in: nginx
// sends the first 100 bytes (the head) at once and then holds the
// redirect's small body back (a byte a second, so it would take minutes),
// and the target is fetched all the same.
TEST_F(HttpsClientTest, Http2RedirectIsFollowedBeforeItsBodyArrives) {
  testing::NginxServer nginx(ca_,
                             "    location = /moved { limit_rate_after 100; limit_rate 1; return 302 /target.txt; }");
  testing::writeFile(nginx.root() + "/target.txt", "the target\n");

  auto response = httpsGet(nginx.url("/moved"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(readAll(*response).body, "the target\n");
  // The abandoned redirect is logged too, once nginx notices, in any order.
  const std::vector<std::string> log = nginx.accessLog(2, 5s);
  EXPECT_TRUE(std::ranges::count(log, "HTTP/2.0 200 /target.txt") == 1) << ::testing::PrintToString(log);
}

}  // namespace
}  // namespace virelune
