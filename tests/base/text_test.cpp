#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "support/printable.h"

namespace virelune {
namespace {

using namespace std::string_literals;

std::string shown(std::string_view text) { return testing::printable(text); }

struct TextCase {
  std::string input;
  std::string want;
};

// Every character that counts as white space, as UTF-8.
const std::string whiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",      // U+0085 NEXT LINE
    "\xC2\xA0",      // U+00A0 NO-BREAK SPACE
    "\xE1\x9A\x80",  // U+1680 OGHAM SPACE MARK
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8",  // U+2028 LINE SEPARATOR
    "\xE2\x80\xA9",  // U+2029 PARAGRAPH SEPARATOR
    "\xE2\x80\xAF",  // U+202F NARROW NO-BREAK SPACE
    "\xE2\x81\x9F",  // U+205F MEDIUM MATHEMATICAL SPACE
    "\xE3\x80\x80",  // U+3000 IDEOGRAPHIC SPACE
};

TEST(TrimSpace, EveryWhiteSpaceCharacterGoesAtBothEnds) {
  for (const std::string& space : whiteSpace) {
    EXPECT_EQ(trimSpace(space + "v1" + space), "v1") << shown(space);
    EXPECT_EQ(trimSpace(space + space), "") << shown(space);
    // Interior white space is content.
    EXPECT_EQ(trimSpace("a" + space + "b"), "a" + space + "b") << shown(space);
  }
  // A mixed run of all of them together.
  std::string all;
  for (const std::string& space : whiteSpace) all += space;
  EXPECT_EQ(trimSpace(all + "x y" + all), "x y");
}

TEST(TrimSpace, Table) {
  const TextCase cases[] = {
      {"", ""},
      {"a", "a"},
      {"  setup = 1 ", "setup = 1"},
      // Characters next to white space that are not white space.
      {"\xEF\xBB\xBF"
       "a",
       "\xEF\xBB\xBF"
       "a"},  // byte-order mark U+FEFF
      {" \xEF\xBB\xBF a \xEF\xBB\xBF ", "\xEF\xBB\xBF a \xEF\xBB\xBF"},
      {"\xE2\x80\x8B"
       "a\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "a\xE2\x80\x8B"},  // U+200B zero width space
      {"\xE1\xA0\x8E"
       "a",
       "\xE1\xA0\x8E"
       "a"},  // U+180E, no longer White_Space
      {"\xE2\x80\x8C"
       "a",
       "\xE2\x80\x8C"
       "a"},  // U+200C
      {"\xC2\x84"
       "a\xC2\x86",
       "\xC2\x84"
       "a\xC2\x86"},  // neighbours of U+0085
      // Overlong and otherwise invalid encodings of white space are bytes.
      {"\xC0\xA0"
       "a\xC0\xA0",
       "\xC0\xA0"
       "a\xC0\xA0"},  // overlong " "
      {"\xE0\x80\xA0"
       "a\xE0\x80\xA0",
       "\xE0\x80\xA0"
       "a\xE0\x80\xA0"},
      {"\xF0\x80\x80\xA0"
       "a",
       "\xF0\x80\x80\xA0"
       "a"},
      {"\xC2"
       "a\xC2",
       "\xC2"
       "a\xC2"},  // truncated U+00A0
      {"\xE3\x80"
       "a\xE3\x80",
       "\xE3\x80"
       "a\xE3\x80"},  // truncated U+3000
      {"\xA0"
       "a\xA0",
       "\xA0"
       "a\xA0"},  // lone continuation byte
      {"\x80\xA0 a", "\x80\xA0 a"},
      {"a\xFF ", "a\xFF"},  // invalid byte stops the trim
      {" \xFF a", "\xFF a"},
      // A white-space character preceded by stray continuation bytes still
      // ends the text, so it goes; the stray bytes stay.
      {"a\x80\x80\xE3\x80\x80", "a\x80\x80"},
      // NUL is not white space.
      {"\0 a \0"s, "\0 a \0"s},
      {" \0 "s, "\0"s},
      {"\t\r\n x\0y \r\n"s, "x\0y"s},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(shown(trimSpace(c.input)), shown(c.want)) << "input: " << shown(c.input);
  }
}

TEST(TrimSpace, ResultIsAViewIntoTheInput) {
  const std::string input = "\xC2\xA0 key \xE3\x80\x80";
  const std::string_view got = trimSpace(input);
  EXPECT_EQ(got, "key");
  EXPECT_EQ(got.data(), input.data() + 3);
}

TEST(LowerCase, Table) {
  const TextCase cases[] = {
      {"", ""},
      {"SETUP", "setup"},
      {"Audio", "audio"},
      {"game", "game"},
      {"@[`{", "@[`{"},  // the neighbours of A-Z and a-z stay
      {"GAME1 =X", "game1 =x"},
      {"AUD\xC4\xB0O", "audio"},  // U+0130 LATIN CAPITAL I WITH DOT ABOVE -> i
      {"\xE2\x84\xAA", "k"},      // U+212A KELVIN SIGN -> k
      {"\xE2\x84\xAA"
       "EY",
       "key"},
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // other non-ASCII stays as it is
      {"\xC4\xB1", "\xC4\xB1"},                    // U+0131 dotless i is not an ASCII letter
      {"\xEF\xBB\xBFSETUP", "\xEF\xBB\xBFsetup"},
      // Invalid UTF-8 is kept byte for byte; the ASCII around it is mapped.
      {"\xFFS\xC4", "\xFFs\xC4"},
      {"\xC4"
       "A",
       "\xC4"
       "a"},                             // truncated U+0130 followed by ASCII
      {"\xC0\x81", "\xC0\x81"},          // overlong encoding of a control character
      {"\xE0\x81\x81", "\xE0\x81\x81"},  // overlong "A" is not a capital A
      {"\xF0\x9F\x98\x80X", "\xF0\x9F\x98\x80x"},
      {"A\0B"s, "a\0b"s},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(shown(lowerCase(c.input)), shown(c.want)) << "input: " << shown(c.input);
  }
}

// Text from outside as a console line shows it: bare, and quoted as a URL in
// a request error. Either way nothing in it can act on the console or end
// the quoted text early.
TEST(PrintableText, Table) {
  struct EscapeCase {
    std::string input;
    std::string bare;
    std::string quoted;
  };
  const EscapeCase cases[] = {
      {"", "", "\"\""},
      {"https://cdn.example.net/a b?x=1#y", "https://cdn.example.net/a b?x=1#y",
       "\"https://cdn.example.net/a b?x=1#y\""},
      {"say \"hi\"", "say \"hi\"", "\"say \\x22hi\\x22\""},
      {"C:\\dir", "C:\\x5Cdir", "\"C:\\x5Cdir\""},
      {"a\tb\r\n", "a\\x09b\\x0D\\x0A", "\"a\\x09b\\x0D\\x0A\""},
      {"\x1B[2J\x7F", "\\x1B[2J\\x7F", "\"\\x1B[2J\\x7F\""},
      {"\xEF\xBB\xBFgame", "\\xEF\\xBB\\xBFgame", "\"\\xEF\\xBB\\xBFgame\""},
      {"M\xC3\xBCsik", "M\\xC3\\xBCsik", "\"M\\xC3\\xBCsik\""},
      {"a\0b"s, "a\\x00b", "\"a\\x00b\""},
      {" ~", " ~", "\" ~\""},  // the ends of printable ASCII stay
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(printableText(c.input), c.bare) << "input: " << c.bare;
    EXPECT_EQ(quotedText(c.input), c.quoted) << "input: " << c.bare;
  }
}

// Text from outside as the launcher's console line shows it: what a reader
// should see stays (printable ASCII, letters of any language), and nothing
// that a terminal acts on, that reorders the line or that is no UTF-8 gets
// through as it is.
TEST(ConsoleText, Table) {
  const TextCase cases[] = {
      {"", ""},
      {"404 Not Found", "404 Not Found"},
      {" ~", " ~"},  // the ends of printable ASCII
      {"say \"hi\" C:\\dir", "say \"hi\" C:\\dir"},
      // Valid UTF-8 of two, three and four bytes.
      {"M\xC3\xBCsik \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAE",
       "M\xC3\xBCsik \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAE"},
      {"\xC2\xA0\xE2\x80\xA8\xEF\xBB\xBF", "\xC2\xA0\xE2\x80\xA8\xEF\xBB\xBF"},  // NBSP, U+2028, BOM: no controls
      // C0 controls and DEL.
      {"Not Found\x1B]0;pwned\x07\x1B[2J", "Not Found\\x1B]0;pwned\\x07\\x1B[2J"},
      {"a\tb\r\n", "a\\x09b\\x0D\\x0A"},
      {"a\0b\x7F"s, "a\\x00b\\x7F"},
      // C1 controls, as UTF-8: CSI (U+009B) starts a command on many
      // terminals; U+0080 and U+009F are the ends of the range.
      {"\xC2\x9B"
       "2J",
       "\\xC2\\x9B"
       "2J"},
      {"\xC2\x80\xC2\x85\xC2\x9F", "\\xC2\\x80\\xC2\\x85\\xC2\\x9F"},
      // Bidirectional formatting: RLO would show "gpj.exe" as "exe.jpg".
      {"a\xE2\x80\xAE"
       "gpj.exe",
       "a\\xE2\\x80\\xAE"
       "gpj.exe"},
      {"\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F", "\\xD8\\x9C\\xE2\\x80\\x8E\\xE2\\x80\\x8F"},           // ALM, LRM, RLM
      {"\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9", "\\xE2\\x80\\xAA\\xE2\\x81\\xA6\\xE2\\x81\\xA9"},  // LRE, LRI, PDI
      {"\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xAA", "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xAA"},           // next to them: kept
      // Invalid UTF-8, byte by byte, and the valid text around it kept.
      {"\xC3\xBC\xFF\xC3\xBC", "\xC3\xBC\\xFF\xC3\xBC"},
      {"\x80x\xC3", "\\x80x\\xC3"},                  // a stray continuation, a cut-off end
      {"\xE2\x80x", "\\xE2\\x80x"},                  // a cut-off sequence in the middle
      {"\xC0\xAF", "\\xC0\\xAF"},                    // overlong "/"
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},           // a surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // past U+10FFFF
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(consoleText(c.input), c.want) << "input: " << shown(c.input);
  }
}

// Only a whole run of digits that fits 64 bits has a value: what a length
// in a response head and a signature's timestamp are read with.
TEST(ParseDecimal, Table) {
  struct DecimalCase {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  const DecimalCase cases[] = {
      {"0", 0},
      {"007", 7},
      {"1700000000", 1700000000},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one more than fits
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1x", std::nullopt},
      {"0x10", std::nullopt},
      {"1\0"s, std::nullopt},
      {"\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE is no ASCII digit
  };
  for (const DecimalCase& c : cases) {
    EXPECT_EQ(parseDecimal(c.text), c.value) << "input: " << shown(c.text);
  }
}

// What lowerCase must give, written the plain way: A-Z and the two encodings
// that fold to ASCII are mapped and every other byte is copied. No valid
// UTF-8 character holds 0xC4 or 0xE2 past its first byte, so matching the two
// sequences anywhere is the same as decoding.
std::string expectedLower(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i).starts_with("\xC4\xB0")) {
      out.push_back('i');
      i += 2;
    } else if (text.substr(i).starts_with("\xE2\x84\xAA")) {
      out.push_back('k');
      i += 3;
    } else {
      const char c = text[i++];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return out;
}

// The white-space character `text` starts with, or "" when none. No
// encoding in the list is the start of another, so at most one matches.
std::string_view leadingSpace(std::string_view text) {
  for (const std::string& space : whiteSpace) {
    if (text.starts_with(space)) return space;
  }
  return {};
}

// The white-space character `text` ends with, or "". No encoding in the
// list ends another, so at most one matches.
std::string_view trailingSpace(std::string_view text) {
  for (const std::string& space : whiteSpace) {
    if (text.ends_with(space)) return space;
  }
  return {};
}

// Whether `text` is nothing but white-space characters ("" included).
bool onlySpace(std::string_view text) {
  while (!text.empty()) {
    const std::string_view space = leadingSpace(text);
    if (space.empty()) return false;
    text.remove_prefix(space.size());
  }
  return true;
}

// Arbitrary bytes, including every short sequence and random texts biased
// towards the bytes that start and continue multi-byte characters.
TEST(TextHelpers, AnyBytesAreHandled) {
  const auto check = [](const std::string& input) {
    ASSERT_EQ(shown(lowerCase(input)), shown(expectedLower(input))) << "input: " << shown(input);
    const std::string_view trimmed = trimSpace(input);
    ASSERT_GE(trimmed.data(), input.data());
    ASSERT_LE(trimmed.data() + trimmed.size(), input.data() + input.size());
    // Trimmed means no white space left at either end, and nothing but
    // white space taken off.
    const std::size_t start = static_cast<std::size_t>(trimmed.data() - input.data());
    const std::string_view whole = input;
    ASSERT_EQ(leadingSpace(trimmed), "") << "input: " << shown(input) << " gave " << shown(trimmed);
    ASSERT_EQ(trailingSpace(trimmed), "") << "input: " << shown(input) << " gave " << shown(trimmed);
    ASSERT_TRUE(onlySpace(whole.substr(0, start))) << "input: " << shown(input) << " gave " << shown(trimmed);
    ASSERT_TRUE(onlySpace(whole.substr(start + trimmed.size())))
        << "input: " << shown(input) << " gave " << shown(trimmed);
  };
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      check(std::string{static_cast<char>(a), static_cast<char>(b)});
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  std::mt19937 random(20240611);
  const unsigned char interesting[] = {0x00, ' ',  'A',  'Z',  'a',  0x80, 0x84, 0x85, 0x9F, 0xA0, 0xAA, 0xB0, 0xBF,
                                       0xC0, 0xC2, 0xC4, 0xE1, 0xE2, 0xE3, 0xED, 0xEF, 0xF0, 0xF4, 0xF8, 0xFF};
  for (int round = 0; round < 20000; ++round) {
    std::string input(random() % 9, '\0');
    for (char& c : input) {
      const unsigned pick = random() % 2 ? interesting[random() % sizeof interesting] : random() % 256;
      c = static_cast<char>(pick);
    }
    check(input);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace virelune
