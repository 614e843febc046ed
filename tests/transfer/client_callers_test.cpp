// What holds alike for the HTTPS client and for every caller that reads a
// body through it: the manifest fetch (downloadString, fetchManifest) and the
// file download. Each case runs over all of them, so a caller that reads a
// body its own way cannot drift from the client.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "metadata/manifest.h"
#include "metadata/manifest_fetch.h"
#include "support/https_fixture.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"
#include "transfer/download_file.h"
#include "transfer/download_string.h"
#include "transfer/https/https_client.h"

namespace virelune {
namespace {

using namespace std::chrono_literals;
using testing::pauseFor;
using testing::Reply;
using testing::reply;
using testing::replyRedirectWithBody;
using testing::responseHead;
using testing::sendBytes;

// What one caller made of a URL. Each caller tells what it can see of it.
struct Fetched {
  std::optional<int> status = std::nullopt;                   // httpsGet
  std::optional<std::int64_t> contentLength = std::nullopt;   // httpsGet: the length it was told
  std::optional<std::string> contentEncoding = std::nullopt;  // httpsGet: the label as sent
  std::optional<std::string> body = std::nullopt;             // all but fetchManifest: the body as handed over
  std::optional<manifest> parsed = std::nullopt;              // fetchManifest: the entries it read
  std::optional<std::string> console = std::nullopt;          // downloadFile: what it printed
};

struct Caller {
  std::string name;
  std::function<Result<Fetched>(const std::string& url)> fetch;
};

// The body through the client itself, read into buffers of 4096 bytes.
Result<Fetched> fetchWithTheClient(const std::string& url) {
  auto response = httpsGet(url);
  if (!response) return std::unexpected(response.error());
  Fetched got{response->status, response->contentLength, response->contentEncoding};
  std::string body;
  std::vector<char> buffer(4096);
  // Bounded, so that a body that never ends fails the test instead of
  // hanging it.
  for (int reads = 0; reads < 2'000'000; ++reads) {
    const BodyRead read = readBody(*response, buffer);
    body.append(buffer.data(), std::min(read.count, buffer.size()));
    if (read.outcome == BodyRead::Outcome::failed) return std::unexpected(read.error);
    if (read.outcome == BodyRead::Outcome::end) {
      got.body = std::move(body);
      return got;
    }
  }
  return fail("the body never ended");
}

// Every caller, the file download saving into `dir`.
std::vector<Caller> everyCaller(const testing::TempDir& dir) {
  return {
      {"httpsGet", fetchWithTheClient},
      {"downloadString",
       [](const std::string& url) -> Result<Fetched> {
         Result<std::string> body = downloadString(url);
         if (!body) return std::unexpected(body.error());
         return Fetched{.body = std::move(*body)};
       }},
      {"fetchManifest",
       [](const std::string& url) -> Result<Fetched> {
         Result<manifest> parsed = fetchManifest(url);
         if (!parsed) return std::unexpected(parsed.error());
         return Fetched{.parsed = std::move(*parsed)};
       }},
      {"downloadFile",
       [&dir](const std::string& url) -> Result<Fetched> {
         const std::string dest = dir / "Game.rgssad.new";
         Result<void> saved;
         std::string console = testing::captureStdout([&] { saved = downloadFile(url, dest); });
         if (!saved) return std::unexpected(saved.error());
         return Fetched{.body = testing::readFile(dest), .console = std::move(console)};
       }},
  };
}

// Checks that a caller got `body`, with its length announced to it unless
// the body was decoded.
void expectDelivered(const Fetched& got, const std::string& body, bool lengthKnown) {
  if (got.status) {
    EXPECT_EQ(*got.status, 200);
  }
  if (got.contentLength) {
    EXPECT_EQ(*got.contentLength, lengthKnown ? static_cast<std::int64_t>(body.size()) : -1);
  }
  if (got.body) {
    EXPECT_TRUE(*got.body == body) << got.body->size() << " bytes of " << body.size();
  }
  if (got.parsed) {
    const Result<manifest> want = parseManifest(body);
    ASSERT_TRUE(want) << want.error().message;
    EXPECT_EQ(*got.parsed, *want);
  }
  if (got.console) {
    EXPECT_EQ(*got.console, lengthKnown ? "\rDownloading... 100%\n" : "Download complete.\n");
  }
}

// A manifest as a publisher might serve it, long enough to take several
// reads and to compress well: three entries, then notes.
std::string longManifest() {
  std::string text =
      "setup_mac|1.4.0|https://cdn.example/Virelune-mac.zip\n"
      "audio|2.0|https://cdn.example/audio.zip\n"
      "game|17|https://cdn.example/Game.rgssad\n";
  for (int line = 0; line < 2000; ++line) text += "# note " + std::to_string(line) + " of the release\n";
  return text;
}

class ClientCallersTest : public testing::HttpsFixture {
 protected:
  testing::TempDir dir_;
  const std::vector<Caller> callers_ = everyCaller(dir_);
  const std::string content_ = longManifest();
};

// Only the one encoding the client offers, alone, is decoded (and then has
// no announced length); every other label leaves the body exactly as sent,
// with its announced length. The manifest is then parsed from the bytes as
// they came (here gzip data, which holds no entry), and the download saves
// them so.
TEST_F(ClientCallersTest, OnlyABodyLabelledGzipIsDecoded) {
  const std::string packed = testing::gzipCompress(content_);
  ASSERT_EQ(parseManifest(content_)->gameVersion, "17");
  ASSERT_EQ(*parseManifest(packed), manifest{});
  struct Case {
    std::vector<std::string> labels;  // one Content-Encoding field each
    std::string contentEncoding;
    bool decoded;
  };
  const std::vector<Case> cases = {
      {{"gzip"}, "gzip", true},
      {{"GZip"}, "GZip", true},
      {{"GZIP"}, "GZIP", true},
      {{"Gzip"}, "Gzip", true},
      {{"  gzip\t"}, "gzip", true},
      {{}, "", false},
      {{"deflate"}, "deflate", false},
      {{"br"}, "br", false},
      {{"x-gzip"}, "x-gzip", false},
      {{"identity"}, "identity", false},
      {{"zstd"}, "zstd", false},
      {{"frobnicate"}, "frobnicate", false},
      {{"gzip, identity"}, "gzip, identity", false},
      {{"gzip, br"}, "gzip, br", false},
      {{"gzip, gzip"}, "gzip, gzip", false},
      {{"gzip", "gzip"}, "gzip, gzip", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    testing::Headers headers;
    for (const std::string& label : c.labels) headers.emplace_back("Content-Encoding", label);
    headers.emplace_back("Content-Length", std::to_string(packed.size()));
    const std::string path = "/encoded/" + std::to_string(i);
    server_.route(path, Reply{sendBytes(responseHead(200, headers) + packed)});
    for (const Caller& caller : callers_) {
      SCOPED_TRACE(caller.name + ", Content-Encoding: " + ::testing::PrintToString(c.labels));
      const Result<Fetched> got = caller.fetch(server_.url(path));
      ASSERT_TRUE(got) << got.error().message;
      expectDelivered(*got, c.decoded ? content_ : packed, !c.decoded);
      if (got->contentEncoding) {
        EXPECT_EQ(*got->contentEncoding, c.contentEncoding);
      }
    }
  }
}

// Whether a redirect is followed is read from its head alone: its body may
// come late, be empty, be larger than one write of libcurl's or come in
// chunks, and is never read, so it is never taken for the target's: the
// target is fetched, and only its body is handed over.
TEST_F(ClientCallersTest, RedirectIsFollowedWhateverItsBodyDoes) {
  struct Case {
    std::string name;
    Reply answer;
  };
  std::vector<Case> cases;
  for (int code : {301, 302, 303, 307, 308}) {
    cases.push_back({std::to_string(code) + ", a short body 400 ms after the head",
                     replyRedirectWithBody(code, "/target", "redirecting\n", 400ms)});
  }
  const std::string large(64 * 1024, 'r');
  cases.insert(cases.end(),
               {
                   {"302, an empty body", replyRedirectWithBody(302, "/target", "")},
                   {"307, an empty body", replyRedirectWithBody(307, "/target", "")},
                   {"301, a 64 KiB body", replyRedirectWithBody(301, "/target", large)},
                   {"308, a 64 KiB body 400 ms after the head", replyRedirectWithBody(308, "/target", large, 400ms)},
                   {"307, a chunked body 400 ms after the head",
                    {sendBytes(responseHead(307, {{"Location", "/target"}, {"Transfer-Encoding", "chunked"}})),
                     pauseFor(400ms), sendBytes("c\r\nredirecting\n\r\n0\r\n\r\n")}},
               });
  server_.route("/target", reply(200, content_));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string from = "/from/" + std::to_string(i);
    server_.route(from, cases[i].answer);
    for (const Caller& caller : callers_) {
      SCOPED_TRACE(caller.name + ", " + cases[i].name);
      const Result<Fetched> got = caller.fetch(server_.url(from));
      ASSERT_TRUE(got) << got.error().message;
      expectDelivered(*got, content_, true);
    }
  }
  EXPECT_EQ(server_.requestCount("/target"), static_cast<int>(cases.size() * callers_.size()));
}

// A redirect whose body stalls for a minute after its head (its
// Content-Length announces bytes that do not come) is followed at once, by
// the client and by each of its callers. A client that read a redirect's body
// before following it would wait out the minute; the bound is far below it,
// and far above what a loaded machine needs.
TEST_F(ClientCallersTest, RedirectWhoseBodyStallsIsFollowedAtOnce) {
  server_.route("/target", reply(200, "the component"));
  for (std::size_t i = 0; i < callers_.size(); ++i) {
    SCOPED_TRACE(callers_[i].name);
    const std::string from = "/stalls/" + std::to_string(i);
    server_.route(from, replyRedirectWithBody(302, "/target", "redirecting\n", 60s));
    const auto started = std::chrono::steady_clock::now();
    const Result<Fetched> got = callers_[i].fetch(server_.url(from));
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(got) << got.error().message;
    expectDelivered(*got, "the component", true);
    EXPECT_LT(waited, 20s) << "the redirect's body was waited for";
  }
  EXPECT_EQ(server_.requestCount("/target"), static_cast<int>(callers_.size()));
}

}  // namespace
}  // namespace virelune
