#include "base/text.h"

#include <charconv>
#include <cstdint>

namespace virelune {
namespace {

constexpr char32_t invalidRune = 0xFFFFFFFF;

struct Rune {
  char32_t value;
  std::size_t size;
};

// Strict UTF-8 decoding of the character starting at `text[0]`: overlong
// forms, surrogates and values past U+10FFFF are invalid.
Rune decodeFirst(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t size;
  char32_t value;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    size = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    size = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    size = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return {invalidRune, 1};
  }
  if (text.size() < size) return {invalidRune, 1};
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {invalidRune, 1};
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {invalidRune, 1};
  }
  return {value, size};
}

// The character that ends `text`, found by stepping back over at most three
// continuation bytes and decoding forward from there.
Rune decodeLast(std::string_view text) {
  const std::size_t limit = text.size() < 4 ? text.size() : 4;
  for (std::size_t back = 1; back <= limit; ++back) {
    const auto b = static_cast<std::uint8_t>(text[text.size() - back]);
    if ((b & 0xC0) != 0x80) {
      const Rune rune = decodeFirst(text.substr(text.size() - back));
      if (rune.value != invalidRune && rune.size == back) return rune;
      return {invalidRune, 1};
    }
  }
  return {invalidRune, 1};
}

bool isWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    const Rune rune = decodeFirst(text);
    if (rune.value == invalidRune || !isWhiteSpace(rune.value)) break;
    text.remove_prefix(rune.size);
  }
  while (!text.empty()) {
    const Rune rune = decodeLast(text);
    if (rune.value == invalidRune || !isWhiteSpace(rune.value)) break;
    text.remove_suffix(rune.size);
  }
  return text;
}

std::string lowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Rune rune = decodeFirst(text);
    if (rune.value >= 'A' && rune.value <= 'Z') {
      out.push_back(static_cast<char>(rune.value - 'A' + 'a'));
    } else if (rune.value == 0x130) {
      out.push_back('i');
    } else if (rune.value == 0x212A) {
      out.push_back('k');
    } else {
      out.append(text.substr(0, rune.size));
    }
    text.remove_prefix(rune.size);
  }
  return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::uint64_t> parseDecimal(std::string_view digits) {
  // from_chars takes no sign or blank for an unsigned type, and stops at the
  // first other byte, which the end check then refuses.
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

void appendHex(std::string& out, std::uint8_t byte, bool capitals) {
  const std::string_view digits = capitals ? "0123456789ABCDEF" : "0123456789abcdef";
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0xF]);
}

namespace {

// Appends `text` to `out` with every byte outside printable ASCII, the
// backslash and `alsoEscaped` written as \xNN.
void appendPrintable(std::string& out, std::string_view text, char alsoEscaped) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\' && c != alsoEscaped) {
      out.push_back(c);
    } else {
      out += "\\x";
      appendHex(out, b, true);
    }
  }
}

}  // namespace

std::string printableText(std::string_view text) {
  std::string out;
  // The backslash stands in for "nothing more": it is escaped anyway.
  appendPrintable(out, text, '\\');
  return out;
}

std::string quotedText(std::string_view text) {
  std::string out = "\"";
  appendPrintable(out, text, '"');
  out.push_back('"');
  return out;
}

namespace {

// Whether a console must not be given `c` as it is: a control character,
// which a terminal may act on, or a bidirectional formatting character,
// which would show the rest of the line in another order than it has.
bool actsOnConsole(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string consoleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Rune rune = decodeFirst(text);
    const std::string_view bytes = text.substr(0, rune.size);
    if (rune.value == invalidRune || actsOnConsole(rune.value)) {
      // Every byte of it (both of a C1 character's), none of them printable
      // ASCII, so the backslash passed for "nothing more" changes nothing.
      appendPrintable(out, bytes, '\\');
    } else {
      out.append(bytes);
    }
    text.remove_prefix(rune.size);
  }
  return out;
}

}  // namespace virelune
