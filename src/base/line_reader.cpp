#include "base/line_reader.h"

#include <unistd.h>

#include <cerrno>

namespace virelune {
namespace {

enum class Split { line, needMore, end, tooLong };

struct SplitResult {
  Split outcome;
  std::string_view line = {};
  std::size_t consumed = 0;
};

// The one rule for where a line ends, shared by both kinds of input. `atEnd`
// tells that no byte will follow `data`.
SplitResult splitLine(std::string_view data, bool atEnd) {
  const std::string_view window = data.substr(0, maxLineBytes);
  const std::size_t feed = window.find('\n');
  if (feed != std::string_view::npos) {
    std::string_view line = data.substr(0, feed);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return {Split::line, line, feed + 1};
  }
  if (data.size() >= maxLineBytes) return {Split::tooLong};
  if (!atEnd) return {Split::needMore};
  if (data.empty()) return {Split::end};
  return {Split::line, data, data.size()};
}

Error lineTooLong() { return Error{"line too long", ErrorKind::lineTooLong}; }

}  // namespace

Result<std::optional<std::string_view>> nextLine(TextLines& lines) {
  const SplitResult split = splitLine(lines.rest, true);
  switch (split.outcome) {
    case Split::line:
      lines.rest.remove_prefix(split.consumed);
      return split.line;
    case Split::tooLong:
      return std::unexpected(lineTooLong());
    default:
      return std::nullopt;
  }
}

namespace {

using ReadInto = std::function<Result<std::size_t>(std::span<char>)>;

// The next line of a buffered source: what `buffer` holds from `start` on,
// refilled through `read` (0 at the end) as lines need more.
Result<std::optional<std::string_view>> nextBufferedLine(std::string& buffer, std::size_t& start, bool& atEnd,
                                                         const ReadInto& read) {
  for (;;) {
    const std::string_view pending = std::string_view(buffer).substr(start);
    const SplitResult split = splitLine(pending, atEnd);
    switch (split.outcome) {
      case Split::line:
        start += split.consumed;
        return split.line;
      case Split::tooLong:
        return std::unexpected(lineTooLong());
      case Split::end:
        return std::nullopt;
      case Split::needMore:
        break;
    }
    // Move the unread tail to the front, then fill the buffer up to its
    // capacity: a full buffer without a line feed is a line too long.
    buffer.erase(0, start);
    start = 0;
    const std::size_t have = buffer.size();
    buffer.resize(maxLineBytes);
    const Result<std::size_t> got = read(std::span<char>(buffer).subspan(have));
    buffer.resize(have + (got ? *got : 0));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) atEnd = true;
  }
}

}  // namespace

Result<std::optional<std::string_view>> nextLine(FileLines& lines) {
  return nextBufferedLine(lines.buffer, lines.start, lines.atEnd, [&](std::span<char> room) -> Result<std::size_t> {
    ssize_t got;
    do {
      got = ::read(lines.fd, room.data(), room.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(systemError("read", lines.name, errno));
    return static_cast<std::size_t>(got);
  });
}

Result<std::optional<std::string_view>> nextLine(StreamLines& lines) {
  return nextBufferedLine(lines.buffer, lines.start, lines.atEnd, lines.read);
}

}  // namespace virelune
