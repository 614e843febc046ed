#include "plain_text.h"

#include <algorithm>

namespace virelune::fuzzing {
namespace {

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string_view trimAscii(std::string_view text) {
  while (!text.empty() && asciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && asciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

LineLengths lineLengths(std::string_view text) {
  LineLengths worst = LineLengths::under;
  for (const std::string_view line : split(text, '\n')) {
    if (line.size() > lineLimit) return LineLengths::over;
    if (line.size() + 1 >= lineLimit) worst = LineLengths::nearLimit;
  }
  return worst;
}

std::vector<std::string_view> linesBeforeLimit(std::string_view text) {
  std::vector<std::string_view> lines = split(text, '\n');
  const auto over =
      std::find_if(lines.begin(), lines.end(), [](std::string_view line) { return line.size() > lineLimit; });
  lines.erase(over, lines.end());
  return lines;
}

}  // namespace virelune::fuzzing
