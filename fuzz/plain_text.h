#pragma once
// The text rules of the launcher's two small formats, written out plainly for
// ASCII text, where trimming and lower-casing need no Unicode: what the
// harnesses compare the real parsers with.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace virelune::fuzzing {

// The line reader's limit: a line of this many bytes or more stops it.
inline constexpr std::size_t lineLimit = 65536;

bool isAscii(std::string_view text);
std::string_view trimAscii(std::string_view text);
std::string lowerAscii(std::string_view text);

// `text` cut at every `separator`: one piece more than there are separators.
std::vector<std::string_view> split(std::string_view text, char separator);

// How a text's lines stand to the limit. A line is measured without its line
// feed; whether a carriage return before it counts is not decided here, so a
// line within one byte of the limit is neither clearly under nor clearly over.
enum class LineLengths { under, nearLimit, over };
LineLengths lineLengths(std::string_view text);

// The lines of `text` before the first one clearly over the limit.
std::vector<std::string_view> linesBeforeLimit(std::string_view text);

}  // namespace virelune::fuzzing
