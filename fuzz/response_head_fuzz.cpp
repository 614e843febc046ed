// A response head on arbitrary bytes, and where its Location leads: what the
// client takes from a server before anything it sends is checked. The input
// is cut after each line feed and handed over line by line, as libcurl hands
// a head to the client.
//
// The head: the read reports its completion once, on the line that completes
// it, and nothing changes it after that; a status line starts it from
// nothing, so the lines from the last one alone give the same head; its
// fields are what the rules, written out plainly below, read from those
// lines (the first Location, the last Content-Length, every Content-Encoding
// joined, chunked once any Transfer-Encoding lists it); and an HTTP/1 reason
// phrase comes from its status line without the line's end.
//
// The Location, resolved against a few current URLs and then against its own
// target: the client fetches a target only when it is an https URL without
// a blank or a control byte (nothing that could end or split a request
// line), and a Location that names no scheme and no host keeps the current
// one's. Bytes from 0x80 up may stay (libcurl leaves an international host
// name as it came): they neither end nor split a line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "plain_text.h"
#include "sandbox.h"
#include "transfer/https/response_head.h"
#include "transfer/https/url_policy.h"

namespace virelune::fuzzing {
namespace {

// URLs a redirect may start from, each with the origin that a target on the
// same host begins with: the manifest's, one with a port, query and
// fragment, and one whose path is its root.
struct Current {
  std::string url;
  std::string origin;
};
const std::vector<Current>& currents() {
  static const std::vector<Current> list = {
      {"https://patch.example.net/vesk/0_manifest/patchmanifest.txt", "https://patch.example.net/"},
      {"https://cdn.example.net:8443/a/b/c.zip?v=2&x=%20#part", "https://cdn.example.net:8443/"},
      {"https://[::1]:443/", "https://[::1]:443/"},
  };
  return list;
}

bool operator==(const ResponseHead& a, const ResponseHead& b) {
  return a.status == b.status && a.statusText == b.statusText && a.announcedLength == b.announcedLength &&
         a.contentEncoding == b.contentEncoding && a.chunked == b.chunked && a.location == b.location &&
         a.complete == b.complete;
}

// The input cut after each line feed; a last piece without one stays a line.
std::vector<std::string_view> headLines(std::string_view input) {
  std::vector<std::string_view> lines;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::size_t length = end == std::string_view::npos ? input.size() : end + 1;
    lines.push_back(input.substr(0, length));
    input.remove_prefix(length);
  }
  return lines;
}

bool within(std::string_view input, std::string_view piece) { return input.find(piece) != std::string_view::npos; }

// A field's value as the rules read it from its line: the name stands right
// before the line's first colon, in any case; the value runs up to the
// line's first carriage return, else its line feed, without ASCII white
// space around it.
std::optional<std::string_view> fieldByTheRules(std::string_view line, std::string_view name) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !equalsIgnoringAsciiCase(line.substr(0, colon), name)) return {};
  std::string_view value = line.substr(colon + 1);
  const std::size_t carriageReturn = value.find('\r');
  value = value.substr(0, carriageReturn != std::string_view::npos ? carriageReturn : value.find('\n'));
  return trimAscii(value);
}

struct Read {
  ResponseHead head;
  std::size_t completedAt = 0;  // the line that completed it, when it is complete
};

Read readAll(const std::vector<std::string_view>& lines) {
  Read read;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const ResponseHead before = read.head;
    const bool completed = readHeadLine(read.head, lines[i]);
    check(completed == (read.head.complete && !before.complete), "completion is reported on the line that completes");
    if (before.complete) check(read.head == before, "nothing changes a complete head");
    if (completed) read.completedAt = i;
  }
  return read;
}

void checkHead(const std::vector<std::string_view>& lines, const ResponseHead& head, std::size_t completedAt) {
  check(head.status >= 0 && head.status <= 999, "a status has three digits at most");

  // The lines the head was read from: up to the one completing it, from the
  // last status line before that.
  const std::size_t end = head.complete ? completedAt + 1 : lines.size();
  std::size_t start = end;
  for (std::size_t i = 0; i < end; ++i) {
    if (lines[i].starts_with("HTTP/")) start = i;
  }
  std::optional<std::string_view> location;
  std::int64_t length = -1;
  std::string encoding;
  bool chunked = false;
  for (std::size_t i = start == end ? 0 : start; i < end; ++i) {
    if (lines[i].starts_with("HTTP/")) continue;
    if (!location) location = fieldByTheRules(lines[i], "location");
    if (const auto value = fieldByTheRules(lines[i], "content-length")) {
      const std::optional<std::uint64_t> number = parseDecimal(*value);
      length = number && *number <= INT64_MAX ? static_cast<std::int64_t>(*number) : -1;
    }
    if (const auto value = fieldByTheRules(lines[i], "content-encoding")) {
      encoding += (encoding.empty() ? "" : ", ") + std::string(*value);
    }
    if (const auto value = fieldByTheRules(lines[i], "transfer-encoding")) {
      for (const std::string_view element : split(*value, ',')) {
        if (lowerAscii(trimAscii(element)) == "chunked") chunked = true;
      }
    }
  }
  check(head.location == location, "the first Location field is the Location");
  check(head.announcedLength == length, "the last Content-Length field is the length");
  check(head.contentEncoding == encoding, "the Content-Encoding fields are joined");
  check(head.chunked == chunked, "a body is chunked once a Transfer-Encoding field lists chunked");
  if (start == end) return;
  if (lines[start].starts_with("HTTP/1")) {
    check(within(lines[start], head.statusText), "an HTTP/1 reason phrase is read from its status line");
  } else {
    check(head.statusText.starts_with(std::to_string(head.status)),
          "a status text without a phrase starts with the code");
  }
  // A carriage return inside the phrase is a byte like any other, which the
  // console escapes; the line's own end is not kept.
  check(head.statusText.find('\n') == std::string::npos && !head.statusText.ends_with('\r'),
        "a status text holds no line end");
  const std::vector<std::string_view> fromStatus(lines.begin() + static_cast<std::ptrdiff_t>(start),
                                                 lines.begin() + static_cast<std::ptrdiff_t>(end));
  check(readAll(fromStatus).head == head, "a status line starts the head from nothing");
}

bool noBlankNorControl(std::string_view target) {
  return std::ranges::none_of(target, [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
}

// A Location with no colon does not name a scheme, and one that does not
// start with two slashes (either way round) names no host.
bool namesNoSchemeNorHost(std::string_view location) {
  const auto slash = [](char c) { return c == '/' || c == '\\'; };
  return location.find(':') == std::string_view::npos &&
         !(location.size() >= 2 && slash(location[0]) && slash(location[1]));
}

void checkTarget(const Current& current, const std::string& location, const std::string& target) {
  if (urlRefusal(target)) return;
  check(equalsIgnoringAsciiCase(std::string_view(target).substr(0, 8), "https://"),
        "a target the client fetches is an https URL");
  check(noBlankNorControl(target), "a target the client fetches holds no blank and no control byte");
  if (namesNoSchemeNorHost(location)) check(target.starts_with(current.origin), "a relative target keeps the host");
}

void checkLocation(const std::string& location) {
  for (const Current& current : currents()) {
    const std::string target = redirectTarget(current.url, location);
    checkTarget(current, location, target);
    // The next redirect starts from this target.
    if (!urlRefusal(target)) checkTarget(current, location, redirectTarget(target, location));
  }
}

}  // namespace
}  // namespace virelune::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace virelune::fuzzing;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> lines = headLines(input);
  const Read read = readAll(lines);
  checkHead(lines, read.head, read.completedAt);
  if (read.head.location) checkLocation(*read.head.location);
  return 0;
}
