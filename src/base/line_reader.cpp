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

Result<std::optional<std::string_view>> nextLine(FileLines& lines) {
  for (;;) {
    const std::string_view pending = std::string_view(lines.buffer).substr(lines.start);
    const SplitResult split = splitLine(pending, lines.atEnd);
    switch (split.outcome) {
      case Split::line:
        lines.start += split.consumed;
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
    lines.buffer.erase(0, lines.start);
    lines.start = 0;
    const std::size_t have = lines.buffer.size();
    lines.buffer.resize(maxLineBytes);
    ssize_t got;
    do {
      got = ::read(lines.fd, lines.buffer.data() + have, maxLineBytes - have);
    } while (got < 0 && errno == EINTR);
    const int readErrno = errno;
    lines.buffer.resize(have + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got < 0) return std::unexpected(systemError("read", lines.name, readErrno));
    if (got == 0) lines.atEnd = true;
  }
}

}  // namespace virelune
