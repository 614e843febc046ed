#pragma once
// Line reading shared by the version record and the patch manifest.
//
// A line ends at a line feed; one carriage return right before the line feed
// is dropped, a carriage return anywhere else is content; the last line needs
// no line feed. A line of maxLineBytes or more (not counting its line feed)
// stops the reading with an Error of kind lineTooLong, so that callers can
// tell it from a read failure.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace virelune {

inline constexpr std::size_t maxLineBytes = 65536;

// Lines of a text already in memory; the lines returned are views into it.
struct TextLines {
  std::string_view rest;
};

// Lines of an open file descriptor, read through a buffer of maxLineBytes, so
// memory stays bounded whatever the file holds. `name` words read errors.
struct FileLines {
  int fd = -1;
  std::string name;
  std::string buffer = {};
  std::size_t start = 0;
  bool atEnd = false;
};

// Lines of any byte source read in pieces (a response body as it arrives),
// through a buffer of maxLineBytes, so memory stays bounded whatever the
// source holds. `read` fills as much of the buffer it is given as it likes
// (at least one byte) and returns the count, or 0 once the source has ended;
// its error ends the reading unchanged.
struct StreamLines {
  std::function<Result<std::size_t>(std::span<char>)> read;
  std::string buffer = {};
  std::size_t start = 0;
  bool atEnd = false;
};

// The next line, or nullopt once the input is exhausted. A returned view stays
// valid until the next call.
Result<std::optional<std::string_view>> nextLine(TextLines& lines);
Result<std::optional<std::string_view>> nextLine(FileLines& lines);
Result<std::optional<std::string_view>> nextLine(StreamLines& lines);

}  // namespace virelune
