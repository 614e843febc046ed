#include "metadata/manifest_fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "metadata/manifest.h"
#include "support/https_fixture.h"
#include "support/tls_server.h"
#include "transfer/download_string.h"

namespace virelune {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::reply;
using testing::replyRedirect;

const std::string manifestPath = "/vesk/0_manifest/patchmanifest.txt";

// A manifest as a server would carry it: a comment, a CRLF line, blanks
// around fields, a capitalised type.
const std::string sampleBody =
    "# patch manifest\n"
    "setup_mac|1.4.0|https://cdn.example/Virelune-mac.zip\r\n"
    " Audio | 2.0 | https://cdn.example/audio.zip \n"
    "\n"
    "game|17|https://cdn.example/Game.rgssad\n";

// Versions and URLs stand here trimmed and without the carriage return: " Audio | 2.0 |" in the
// body gives audioVersion "2.0". Fields without a line in the body stay empty and are compared as
// such.
manifest sampleManifest() {
  manifest m;
  m.setupVersionMac = "1.4.0";
  m.setupURLMac = "https://cdn.example/Virelune-mac.zip";
  m.audioVersion = "2.0";
  m.audioURL = "https://cdn.example/audio.zip";
  m.gameVersion = "17";
  m.gameURL = "https://cdn.example/Game.rgssad";
  return m;
}

class ManifestFetchTest : public testing::HttpsFixture {
 protected:
  // Tests with a loop call this once per case on one path, so they rely on a new route replacing
  // the earlier one.
  Result<manifest> fetch(Reply answer) {
    server_.route(manifestPath, std::move(answer));
    return fetchManifest(server_.url(manifestPath));
  }
};

TEST_F(ManifestFetchTest, EntriesOfTheBodyAreParsed) {
  const Result<manifest> fetched = fetch(reply(200, sampleBody));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(*fetched, sampleManifest());
}

TEST_F(ManifestFetchTest, EmptyBodyGivesTheEmptyRecord) {
  // A body without lines is a success with nothing set, not an error.
  const Result<manifest> fetched = fetch(reply(200));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(*fetched, manifest{});
}

TEST_F(ManifestFetchTest, GzipBodyIsParsedDecoded) {
  const Result<manifest> fetched = fetch(testing::replyGzip(sampleBody));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(*fetched, sampleManifest());
}

TEST_F(ManifestFetchTest, StatusOf400OrMoreFailsWithTheStatusText) {
  const std::vector<std::pair<int, std::string>> cases = {
      {400, "manifest request failed: 400 Bad Request"},
      {404, "manifest request failed: 404 Not Found"},
      {500, "manifest request failed: 500 Internal Server Error"},
      {503, "manifest request failed: 503 Service Unavailable"},
  };
  for (const auto& [status, error] : cases) {
    SCOPED_TRACE(status);
    // The error page holds a valid entry, which must not be taken.
    const Result<manifest> fetched = fetch(reply(status, sampleBody));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message, error);
  }
}

// A 3xx that is not followed is an ordinary answer: its body, often empty, is
// the manifest.
TEST_F(ManifestFetchTest, UnfollowedRedirectStatusIsParsedAsTheManifest) {
  // The target of the first case's Location. If it were followed, the record would hold game
  // version "99", so the comparison would fail as well as the count at the end.
  server_.route("/elsewhere", reply(200, "game|99|https://wrong.example/\n"));
  struct Case {
    std::string name;
    Reply answer;
    manifest want;
  };
  const std::vector<Case> cases = {
      {"300 with a Location", reply(300, sampleBody, {{"Location", "/elsewhere"}}), sampleManifest()},
      {"302 without a Location", reply(302, sampleBody), sampleManifest()},
      {"304", reply(304), manifest{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<manifest> fetched = fetch(c.answer);
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(*fetched, c.want);
  }
  EXPECT_EQ(server_.requestCount("/elsewhere"), 0);
}

TEST_F(ManifestFetchTest, RedirectIsFollowedToTheManifest) {
  server_.route("/moved", reply(200, sampleBody));
  // The manifest path carries just the redirect and /moved the body, so a correct record proves
  // that the second request was made.
  const Result<manifest> fetched = fetch(replyRedirect(301, "/moved"));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(*fetched, sampleManifest());
}

TEST_F(ManifestFetchTest, TenRedirectsFailWithTheClientError) {
  // /hop/0 to /hop/9 each redirect to the next number and /hop/10 would answer with the body. The
  // client gives up on the tenth redirect, so /hop/10 is not requested and the server counts 10
  // requests, not 11.
  for (int hop = 0; hop < 10; ++hop) {
    server_.route("/hop/" + std::to_string(hop), replyRedirect(302, "/hop/" + std::to_string(hop + 1)));
  }
  server_.route("/hop/10", reply(200, sampleBody));
  const Result<manifest> fetched = fetchManifest(server_.url("/hop/0"));
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().message.starts_with("Get \"")) << fetched.error().message;
  EXPECT_TRUE(fetched.error().message.ends_with("stopped after 10 redirects")) << fetched.error().message;
  EXPECT_EQ(server_.requests().size(), 10u);
}

TEST_F(ManifestFetchTest, LineOfTheLimitFailsAsLineTooLong) {
  // "audio|" is 6 bytes, so the line has 6 + 65530 = 65536 bytes before its line feed. The valid
  // entries ahead of it do not save the parse.
  const std::string body = sampleBody + "audio|" + std::string(65536 - 6, 'v') + "\n";
  const Result<manifest> fetched = fetch(reply(200, body));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().kind, ErrorKind::lineTooLong) << fetched.error().message;
}

TEST_F(ManifestFetchTest, BodyCutShortFailsWithUnexpectedEOF) {
  // The reply promises 100 bytes more than it sends. The entries themselves arrive whole, so
  // success here would mean that a partial body had been parsed.
  const Result<manifest> fetched = fetch(testing::replyShort(sampleBody.size() + 100, sampleBody));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message, "unexpected EOF");
}

// The manifest is parsed as it streams in, yet fails as if read whole first:
// a body that breaks off after a line too long fails as cut short, and one
// that goes on for a megabyte after it still fails as the line too long.
TEST_F(ManifestFetchTest, LineTooLongThenTheRestOfTheBody) {
  const std::string tooLong = sampleBody + std::string(65536, 'v') + "\n";
  const Result<manifest> cut = fetch(testing::replyShort(tooLong.size() + 100, tooLong));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "unexpected EOF");

  const Result<manifest> longer = fetch(reply(200, tooLong + std::string(1 << 20, '#')));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().kind, ErrorKind::lineTooLong) << longer.error().message;
}

// The body comes back byte for byte, whatever it holds and however many reads
// it takes: every byte value, CR LF pairs, several hundred kilobytes.
TEST_F(ManifestFetchTest, DownloadStringReturnsTheBodyUnchanged) {
  std::string body;
  // Each round adds 256 + 2 bytes, which makes 1200 * 258 = 309600 in total.
  for (int round = 0; round < 1200; ++round) {
    for (int byte = 0; byte < 256; ++byte) body += static_cast<char>(byte);
    body += "\r\n";
  }
  server_.route("/raw", reply(200, body));
  const Result<std::string> fetched = downloadString(server_.url("/raw"));
  ASSERT_TRUE(fetched) << fetched.error().message;
  // Comparing inside EXPECT_TRUE keeps a failure from printing both binary bodies; the two sizes
  // are shown instead.
  EXPECT_TRUE(*fetched == body) << fetched->size() << " bytes of " << body.size();
}

TEST_F(ManifestFetchTest, DownloadStringNamesTheManifestOnFailedStatus) {
  server_.route("/gone", reply(410, "gone"));
  const Result<std::string> fetched = downloadString(server_.url("/gone"));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message, "manifest request failed: 410 Gone");
}

}  // namespace
}  // namespace virelune
