// The index beside an archive: fetched into memory, held to its pin, and a
// misfit whenever it is not the index the manifest vouches for.
#include "transfer/index_fetch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "support/https_fixture.h"
#include "support/sha256_of.h"
#include "support/stdout_capture.h"
#include "support/tls_server.h"

namespace virelune {
namespace {

using testing::Reply;
using testing::sha256Of;

// The fixture adds nothing of its own; it gives these tests their suite name and the inherited
// server_ that they route replies through.
class IndexFetchTest : public testing::HttpsFixture {};

// Serves as both source and expectation: its formatted text is what the server sends, and the
// parsed result must compare equal to it.
const ArchiveIndex sample{{
    {IndexEntry::Kind::folder, 0644, 0, 0, "", "", "Audio/"},
    {IndexEntry::Kind::file, 0644, 5, 0x3610a686, std::string(64, 'a'), "", "Audio/a.ogg"},
    {IndexEntry::Kind::link, 0644, 0, 0, "", "a.ogg", "Audio/b.ogg"},
}};

TEST_F(IndexFetchTest, OnlyTheIndexThePinVouchesForIsRead) {
  const std::string text = formatIndex(sample);
  // Pinned by its own hash below, so the pin matches and the expected error is the one parseIndex
  // gives.
  const std::string notAnIndex = "virelune-index 2\n";
  // Over the limit, yet tiny on the wire: gzip of a repeated line.
  const std::string line = "F\t644\t1\t00000000\t" + std::string(64, '0') + "\tx\n";
  struct Case {
    std::string name;
    Reply answer;
    std::string pin;
    std::string error;  // "" for the sample index
    // Ignored when error is empty. Only the cut-short case overrides it, with transient.
    ErrorKind kind = ErrorKind::misfit;
  };
  const std::string archive = "/files/Audio.zip";
  const std::string quoted = quotedText(server_.url(archive));
  // The oversized and cut-short replies keep the pin of the sample text, so their expected errors
  // must win over a hash mismatch. For the gzip case, line is 84 bytes and the division rounds
  // down; the extra copy passes the limit: at 16 MiB, 199729 copies make 16777236 bytes, 20 too
  // many.
  const std::vector<Case> cases = {
      {"the pinned index", testing::reply(200, text), sha256Of(text), ""},
      {"pinned in capitals", testing::reply(200, text),
       [&] {
         std::string upper = sha256Of(text);
         // The cast to unsigned char is needed because toupper is undefined for negative values
         // other than EOF.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }(),
       ""},
      {"gzip-encoded: the pin is the text's", testing::replyGzip(text), sha256Of(text), ""},
      {"not there", testing::reply(404), sha256Of(text), "index of " + quoted + " not available: 404 Not Found"},
      {"another index", testing::reply(200, text + "D\tx/\n"), sha256Of(text),
       "sha256 of " + quotedText(server_.url(archive + ".index")) + " does not match the manifest"},
      {"announced over 16 MiB", testing::replyRepeated({"", "x", maxIndexBytes + 1, ""}), sha256Of(text),
       "index of " + quoted + " is larger than 16 MiB"},
      {"read over 16 MiB", testing::replyGzipRepeated(line, maxIndexBytes / line.size() + 1), sha256Of(text),
       "index of " + quoted + " is larger than 16 MiB"},
      {"not an index", testing::reply(200, notAnIndex), sha256Of(notAnIndex), parseIndex(notAnIndex).error().message},
      {"cut short: the network's error", testing::replyShort(text.size(), text.substr(0, 10)), sha256Of(text),
       "unexpected EOF", ErrorKind::transient},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the ".index" path is routed, while fetchIndex gets the archive's URL and must add the
    // suffix itself.
    server_.route(archive + ".index", c.answer);
    // Starts as a failure because the lambda assigns it.
    Result<ArchiveIndex> index = fail("not run");
    const std::string console = testing::captureStdout([&] { index = fetchIndex(server_.url(archive), c.pin); });
    EXPECT_EQ(console, "") << "no progress line";
    if (c.error.empty()) {
      ASSERT_TRUE(index) << index.error().message;
      EXPECT_EQ(*index, sample);
      continue;
    }
    // A fatal check, since error() is read next; it also ends the loop, leaving later cases unrun.
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().message, c.error);
    EXPECT_EQ(index.error().kind, c.kind);
  }
}

}  // namespace
}  // namespace virelune
