#include "transfer/https/response_head.h"

#include <cstddef>
#include <cstdint>

#include "base/text.h"
#include "transfer/https/reason_phrase.h"

namespace virelune {
namespace {

// The white space libcurl trims around field values and list elements.
constexpr std::string_view asciiSpace = " \t\n\v\f\r";

std::string_view trimAsciiSpace(std::string_view text) {
  const std::size_t first = text.find_first_not_of(asciiSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(asciiSpace) - first + 1);
}

// Whether the comma-separated `list` holds `token` as one of its elements,
// white space around each element aside. "xchunked" is not "chunked".
bool listHasToken(std::string_view list, std::string_view token) {
  while (true) {
    const std::size_t comma = list.find(',');
    if (equalsIgnoringAsciiCase(trimAsciiSpace(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// A header field's value as libcurl reads it: up to the line's end (its first
// carriage return, else its line feed), without the ASCII white space around.
std::string_view fieldValue(std::string_view rest) {
  std::size_t end = rest.find('\r');
  if (end == std::string_view::npos) end = rest.find('\n');
  return trimAsciiSpace(rest.substr(0, end));
}

void startHead(ResponseHead& head, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  head = ResponseHead{};
  const std::size_t blank = line.find(' ');
  const std::string_view protocol = line.substr(0, blank);
  std::string_view rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  for (std::size_t i = 0; i < 3 && i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    head.status = head.status * 10 + (rest[i] - '0');
  }
  if (protocol.starts_with("HTTP/1")) {
    head.statusText = rest;
  } else {
    // HTTP/2 and later carry no reason phrase; use the standard one.
    head.statusText = std::to_string(head.status);
    const std::string_view phrase = reasonPhrase(head.status);
    if (!phrase.empty()) head.statusText.append(" ").append(phrase);
  }
}

std::int64_t decimalLength(std::string_view value) {
  const std::optional<std::uint64_t> length = parseDecimal(value);
  return length && *length <= INT64_MAX ? static_cast<std::int64_t>(*length) : -1;
}

// Takes what the client needs from one header field. A name is matched only
// when it stands right before the colon, as libcurl matches the fields that
// frame the body.
void readHeaderField(ResponseHead& head, std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = fieldValue(line.substr(colon + 1));
  if (equalsIgnoringAsciiCase(name, "content-length")) {
    head.announcedLength = decimalLength(value);
  } else if (equalsIgnoringAsciiCase(name, "content-encoding")) {
    if (!head.contentEncoding.empty()) head.contentEncoding += ", ";
    head.contentEncoding += value;
  } else if (equalsIgnoringAsciiCase(name, "transfer-encoding")) {
    // Once one field lists it the body is chunked, as libcurl reads it,
    // whatever a later field says.
    if (listHasToken(value, "chunked")) head.chunked = true;
  } else if (equalsIgnoringAsciiCase(name, "location")) {
    if (!head.location) head.location = std::string(value);
  } else if (equalsIgnoringAsciiCase(name, "etag")) {
    if (head.etag.empty()) head.etag = value;
  } else if (equalsIgnoringAsciiCase(name, "last-modified")) {
    if (head.lastModified.empty()) head.lastModified = value;
  } else if (equalsIgnoringAsciiCase(name, "accept-ranges")) {
    if (listHasToken(value, "bytes")) head.acceptsByteRanges = true;
  } else if (equalsIgnoringAsciiCase(name, "content-range")) {
    if (!head.contentRange) head.contentRange = std::string(value);
  }
}

}  // namespace

bool readHeadLine(ResponseHead& head, std::string_view line) {
  if (head.complete) return false;  // trailers after the body
  if (line.starts_with("HTTP/")) {
    startHead(head, line);
  } else if (line == "\r\n" || line == "\n") {
    // An informational (1xx) head is followed by the real one; 101 switches
    // protocols and is the last head there is.
    if (head.status >= 200 || head.status == 101 || head.status < 100) head.complete = true;
  } else {
    readHeaderField(head, line);
  }
  return head.complete;
}

bool isGzipEncoded(std::string_view contentEncoding) { return equalsIgnoringAsciiCase(contentEncoding, "gzip"); }

}  // namespace virelune
