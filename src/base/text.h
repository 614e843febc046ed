#pragma once
// Text helpers: trimming and key comparison for the launcher's two small
// text formats (the version record and the manifest), decimal numbers, and
// the escaping that lets text from outside be shown on a console. Text is
// bytes; the only Unicode knowledge here is what trimming, key comparison
// and the console need.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace virelune {

// Removes leading and trailing white space: ASCII tab, line feed, vertical
// tab, form feed, carriage return and space, and the UTF-8 encodings of the
// other Unicode White_Space characters (U+0085, U+00A0, U+1680, U+2000..200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). A byte-order mark and invalid
// UTF-8 are not white space.
std::string_view trimSpace(std::string_view text);

// Lower-cases `text` for comparison with fixed ASCII words. ASCII capitals and
// the two non-ASCII characters whose simple lower-case form is an ASCII letter
// (U+0130 -> "i", U+212A KELVIN SIGN -> "k") are mapped; every other byte is
// kept, which cannot change the outcome of such a comparison because the
// lower-case form of any other non-ASCII character is itself non-ASCII.
std::string lowerCase(std::string_view text);

// Whether `a` and `b` are equal with ASCII A-Z taken as a-z and every other
// byte as it is: how protocol names and tokens (HTTP's field names and
// labels, a URL's scheme) compare, where lowerCase's two non-ASCII folds
// must not count.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// The value of `digits` when it is a non-empty run of ASCII digits, and
// nothing else (no sign, no blank), that fits in 64 bits.
std::optional<std::uint64_t> parseDecimal(std::string_view digits);

// Appends the two hex digits of `byte` to `out`, capitals when `capitals`.
// Every hex text of the program (escapes, hashes, key ids) is written here.
void appendHex(std::string& out, std::uint8_t byte, bool capitals);

// `text` with every byte outside printable ASCII, and the backslash, written
// as \xNN (capital hex digits), so that a text from outside can be shown on a
// console without its bytes acting there and without hiding any (a
// byte-order mark, a carriage return inside a line).
std::string printableText(std::string_view text);

// `text` written as printableText writes it, with the double quote as \x22
// too, between double quotes: a quoted text from outside ends only at its
// closing quote.
std::string quotedText(std::string_view text);

// `text` as the launcher shows it on the player's console: printable ASCII
// (the backslash included) and valid UTF-8 stay as they are, so a message
// reads in the player's language; every byte of invalid UTF-8, and of a
// character that a terminal acts on or that reorders the line, is written as
// \xNN like printableText writes it. Those characters are the control
// characters (C0, DEL and C1, whose U+009B a terminal can take as the start
// of a command) and the bidirectional formatting characters (U+061C,
// U+200E, U+200F, U+202A..202E, U+2066..2069).
std::string consoleText(std::string_view text);

}  // namespace virelune
