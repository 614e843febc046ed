#include "transfer/https/response_head.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/printable.h"

namespace virelune {
namespace {

// A final head of the given fields, read line by line as libcurl hands it
// over; fails the test when it does not complete on its blank line.
ResponseHead headOf(const std::vector<std::string>& fields) {
  ResponseHead head;
  EXPECT_FALSE(readHeadLine(head, "HTTP/1.1 200 OK\r\n"));
  for (const std::string& field : fields) EXPECT_FALSE(readHeadLine(head, field + "\r\n"));
  EXPECT_TRUE(readHeadLine(head, "\r\n"));
  return head;
}

std::string shown(const std::vector<std::string>& fields) {
  std::string out;
  for (const std::string& field : fields) out += testing::printable(field) + " | ";
  return out;
}

// Field names and the tokens of Transfer-Encoding are ASCII: only A-Z match
// a-z, and "chunked" counts only as a whole element of the list, as libcurl
// reads it to frame the body. A character whose Unicode lower case is an
// ASCII letter (U+212A KELVIN SIGN for k) is not that letter.
TEST(ResponseHead, FieldNamesAndTokensAreComparedAsAscii) {
  struct Case {
    std::vector<std::string> fields;
    std::int64_t announcedLength = -1;
    bool chunked = false;
    std::string contentEncoding = {};
    std::optional<std::string> location = std::nullopt;
  };
  const std::vector<Case> cases = {
      {{"CONTENT-LENGTH: 12"}, 12},
      {{"content-length:12"}, 12},
      {{"Content-Length : 12"}, -1},  // a name stands right before its colon
      {{"X-Content-Length: 12"}, -1},
      {{"Content-Length: 12a"}, -1},
      {{"Content-Length: 99999999999999999999"}, -1},
      {{"Content-Length: 9223372036854775807"}, INT64_MAX},  // the largest a length can be
      {{"Content-Length: 9223372036854775808"}, -1},
      {{"Content-Length: +12"}, -1},
      {{"LOCATION: /a", "location: /b"}, -1, false, "", "/a"},
      {{"CONTENT-ENCODING:  GZip ", "content-encoding: br"}, -1, false, "GZip, br"},
      {{"Transfer-Encoding: chunked"}, -1, true},
      {{"TRANSFER-ENCODING: CHUNKED"}, -1, true},
      {{"Transfer-Encoding: gzip, chunked"}, -1, true},
      {{"Transfer-Encoding: , chunked\t,"}, -1, true},
      {{"Transfer-Encoding: xchunked"}, -1, false},
      {{"Transfer-Encoding: chunkedx"}, -1, false},
      {{"Transfer-Encoding: chunked;x=1"}, -1, false},
      {{"Transfer-Encoding: chun\xE2\x84\xAA"
        "ed"},
       -1,
       false},
      {{"Transfer-Encoding: chunked", "Transfer-Encoding: gzip"}, -1, true},
      {{"Content-Length: 5", "Transfer-Encoding: gzip"}, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.fields));
    const ResponseHead head = headOf(c.fields);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.announcedLength, c.announcedLength);
    EXPECT_EQ(head.chunked, c.chunked);
    EXPECT_EQ(head.contentEncoding, c.contentEncoding);
    EXPECT_EQ(head.location, c.location);
  }
}

// Only the one label offered, alone and in any ASCII case, is gzip.
TEST(ResponseHead, OnlyTheGzipLabelAloneIsGzipEncoded) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"gzip", true},    {"GZIP", true},
      {"gZiP", true},    {"gz\xC4\xB0p", false},  // U+0130, whose Unicode lower case is i
      {"x-gzip", false}, {"gzip, gzip", false},
      {"", false},       {"gzi", false},
  };
  for (const auto& [label, gzip] : cases) {
    SCOPED_TRACE(testing::printable(label));
    EXPECT_EQ(isGzipEncoded(headOf({"Content-Encoding: " + label}).contentEncoding), gzip);
  }
}

}  // namespace
}  // namespace virelune
