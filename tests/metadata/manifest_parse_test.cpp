#include <gtest/gtest.h>

#include <cctype>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/line_reader.h"
#include "metadata/manifest.h"

namespace virelune {
namespace {

using namespace std::string_literals;  // "..."s keeps embedded NUL bytes

struct ParseCase {
  std::string name;
  std::string text;
  manifest want;
};

// Every field by name, so a failing case says which field went wrong.
const std::pair<const char*, std::string manifest::*> manifestFields[] = {
    {"setupVersion", &manifest::setupVersion},
    {"setupURL", &manifest::setupURL},
    {"setupVersionWin", &manifest::setupVersionWin},
    {"setupURLWin", &manifest::setupURLWin},
    {"setupVersionMac", &manifest::setupVersionMac},
    {"setupURLMac", &manifest::setupURLMac},
    {"audioVersion", &manifest::audioVersion},
    {"gameVersion", &manifest::gameVersion},
    {"audioURL", &manifest::audioURL},
    {"gameURL", &manifest::gameURL},
};

// A manifest with the named fields set and all others empty.
manifest fields(std::initializer_list<std::pair<std::string manifest::*, std::string>> values) {
  manifest m;
  for (const auto& [member, value] : values) m.*member = value;
  return m;
}

manifest audioOnly(std::string version, std::string url) {
  return fields({{&manifest::audioVersion, std::move(version)}, {&manifest::audioURL, std::move(url)}});
}

manifest gameOnly(std::string version, std::string url) {
  return fields({{&manifest::gameVersion, std::move(version)}, {&manifest::gameURL, std::move(url)}});
}

// A manifest line of exactly `size` bytes, without its line feed: an audio
// entry whose URL is padded out to the length.
std::string entryOfSize(std::size_t size) {
  std::string line = "audio|9|https://h/";
  line.append(size - line.size(), 'a');
  return line;
}

std::vector<ParseCase> parseCases() {
  const std::string longEntry = entryOfSize(maxLineBytes - 1);
  const std::string longURL = longEntry.substr(std::string("audio|9|").size());
  return {
      {"empty text", "", {}},
      {"only comments and blank lines", "# patch manifest\n\n   \n\t\n#audio|1|https://h/a.zip\n#\n", {}},
      {"blanks, hash and words make a comment", "   # audio|1|https://h/a.zip words\n", {}},
      {"hash alone is a comment, the next line still counts", "#\naudio|1|https://h/a.zip\n",
       audioOnly("1", "https://h/a.zip")},
      {"hash after the first character is content", "audio|1.0#beta|https://h/a.zip#frag\n",
       audioOnly("1.0#beta", "https://h/a.zip#frag")},
      {"hash inside the type makes an unknown type", "au#dio|1|https://h/a.zip\n", {}},
      {"mixed-case type and blanks around every field", "  Audio \t|  2.0  |\t https://h/audio.zip  \n",
       audioOnly("2.0", "https://h/audio.zip")},
      {"a fourth piece and later ones are ignored", "game|3|https://h/Game.rgssad|extra|more\n",
       gameOnly("3", "https://h/Game.rgssad")},
      {"three pieces with a trailing bar", "game|3|https://h/g|\n", gameOnly("3", "https://h/g")},
      {"two pieces are skipped", "game|3\naudio|https://h/a.zip\n", {}},
      {"no bar at all is skipped", "audio\n", {}},
      {"archive after game wins", "game|1|https://h/g1\narchive|2|https://h/g2\n", gameOnly("2", "https://h/g2")},
      {"game after archive wins", "archive|2|https://h/g2\ngame|1|https://h/g1\n", gameOnly("1", "https://h/g1")},
      {"a later entry with empty fields empties the pair", "audio|1|https://h/a.zip\naudio||\n", {}},
      {"a later entry with blank fields empties the pair", "audio|1|https://h/a.zip\naudio|  |  \n", {}},
      {"an entry sets both fields even when one is empty", "audio||https://h/a.zip\n",
       audioOnly("", "https://h/a.zip")},
      {"setup types in any letter case",
       "Setup_MAC|m1|https://h/mac.zip\nSETUP_WIN|w1|https://h/win.zip\nsetup|s1|https://h/s.zip\n",
       fields({{&manifest::setupVersion, "s1"},
               {&manifest::setupURL, "https://h/s.zip"},
               {&manifest::setupVersionWin, "w1"},
               {&manifest::setupURLWin, "https://h/win.zip"},
               {&manifest::setupVersionMac, "m1"},
               {&manifest::setupURLMac, "https://h/mac.zip"}})},
      {"no prefix match and no other separator",
       "setup-mac|1|u\nsetups|1|u\nsetupmac|1|u\nsetup mac|1|u\naudios|1|u\nga|1|u\n",
       {}},
      {"every type together", "setup|s|S\nsetup_win|w|W\nsetup_mac|m|M\naudio|a|A\ngame|g|G\n",
       fields({{&manifest::setupVersion, "s"},
               {&manifest::setupURL, "S"},
               {&manifest::setupVersionWin, "w"},
               {&manifest::setupURLWin, "W"},
               {&manifest::setupVersionMac, "m"},
               {&manifest::setupURLMac, "M"},
               {&manifest::audioVersion, "a"},
               {&manifest::gameVersion, "g"},
               {&manifest::audioURL, "A"},
               {&manifest::gameURL, "G"}})},
      // U+0130 (capital I with dot above) lower-cases to a plain "i" by the
      // simple case mapping, so the type reads "audio".
      {"capital I with dot above lower-cases to i", "AUD\xC4\xB0O|1|https://h/a.zip\n",
       audioOnly("1", "https://h/a.zip")},
      // A byte-order mark is not white space: it stays glued to the first
      // type, which then matches nothing, while the second line is read.
      {"byte-order mark hides the first entry",
       "\xEF\xBB\xBF"
       "audio|1|https://h/a.zip\ngame|2|https://h/g\n",
       gameOnly("2", "https://h/g")},
      {"byte-order mark is not trimmed before blanks", "\xEF\xBB\xBF audio|1|https://h/a.zip\n", {}},
      {"byte-order mark before a hash: the line is no comment, its type unknown",
       "\xEF\xBB\xBF# audio|1|https://h/a.zip\naudio|2|https://h/b.zip\n", audioOnly("2", "https://h/b.zip")},
      {"byte-order mark inside a version is kept",
       "audio|\xEF\xBB\xBF"
       "1|https://h/a.zip\n",
       audioOnly("\xEF\xBB\xBF"
                 "1",
                 "https://h/a.zip")},
      {"carriage returns alone do not end a line", "audio|1|https://h/a.zip\rgame|2|https://h/g\r",
       audioOnly("1", "https://h/a.zip\rgame")},
      {"CRLF line ends", "# comment\r\naudio|1|https://h/a.zip\r\ngame|2|https://h/g\r\n",
       fields({{&manifest::audioVersion, "1"},
               {&manifest::gameVersion, "2"},
               {&manifest::audioURL, "https://h/a.zip"},
               {&manifest::gameURL, "https://h/g"}})},
      {"last line without a line feed", "audio|1|https://h/a.zip\ngame|2|https://h/g",
       fields({{&manifest::audioVersion, "1"},
               {&manifest::gameVersion, "2"},
               {&manifest::audioURL, "https://h/a.zip"},
               {&manifest::gameURL, "https://h/g"}})},
      {"no-break space and ideographic space trimmed",
       "\xC2\xA0"
       "audio\xE3\x80\x80|\xE3\x80\x80"
       "1.5\xC2\xA0|\xC2\xA0https://h/a.zip\xE3\x80\x80\n",
       audioOnly("1.5", "https://h/a.zip")},
      {"other Unicode white space trimmed",
       "\xC2\x85game\xE2\x80\xA8|\xE2\x80\x83"
       "7|https://h/g\xE2\x80\xAF\n",
       gameOnly("7", "https://h/g")},
      {"version and URL keep their case", "GAME|V1.0-RC|HTTPS://Host.Example/Game.RGSSAD\n",
       gameOnly("V1.0-RC", "HTTPS://Host.Example/Game.RGSSAD")},
      {"a URL without a scheme is stored unchanged", "game|1|cdn.example/Game.rgssad\n",
       gameOnly("1", "cdn.example/Game.rgssad")},
      {"a non-https URL is stored unchanged", "game|1|http://h/g\n", gameOnly("1", "http://h/g")},
      {"a line one byte under the limit is parsed", longEntry + "\n", audioOnly("9", longURL)},
      {"a last line one byte under the limit is parsed", "game|1|g\n" + longEntry,
       fields({{&manifest::audioVersion, "9"},
               {&manifest::gameVersion, "1"},
               {&manifest::audioURL, longURL},
               {&manifest::gameURL, "g"}})},
      {"NUL bytes are content", "audio|1\0x|https://h/\0a\n\0game|2|g\n"s, audioOnly("1\0x"s, "https://h/\0a"s)},
      {"invalid UTF-8 is content", "audio|\xFF\xFE|https://h/\xC0\xAF\nAUD\xC4|1|u\ngame|2|g\xE3\x80",
       fields({{&manifest::audioVersion, "\xFF\xFE"},
               {&manifest::gameVersion, "2"},
               {&manifest::audioURL, "https://h/\xC0\xAF"},
               {&manifest::gameURL, "g\xE3\x80"}})},
      {"a truncated white-space sequence is not trimmed",
       "\xE3\x80"
       "audio|1|u\n\xC2game|2|g\n",
       {}},
  };
}

TEST(ParseManifest, Table) {
  for (const ParseCase& c : parseCases()) {
    SCOPED_TRACE(c.name);
    const Result<manifest> got = parseManifest(c.text);
    ASSERT_TRUE(got.has_value()) << "error: " << got.error().message;
    for (const auto& [field, member] : manifestFields) {
      EXPECT_EQ((*got).*member, c.want.*member) << "field " << field;
    }
  }
}

struct TooLongCase {
  std::string name;
  std::string text;
};

// A line at the reader's limit fails the whole parse with the reader's own
// error kind, whatever valid entries came before it and whatever it holds.
TEST(ParseManifest, LineAtTheLimitFails) {
  const std::string atLimit = entryOfSize(maxLineBytes);
  const TooLongCase cases[] = {
      {"alone", atLimit + "\n"},
      {"after valid entries", "setup|1|https://h/s.zip\naudio|2|https://h/a.zip\n" + atLimit + "\n"},
      {"as the last line without a line feed", "game|1|g\n" + atLimit},
      {"before a valid entry", atLimit + "\ngame|1|g\n"},
      {"a comment", "#" + std::string(maxLineBytes - 1, 'x') + "\n"},
      {"a blank line", std::string(maxLineBytes, ' ') + "\n"},
      {"far beyond the limit", "game|1|g\n" + entryOfSize(3 * maxLineBytes) + "\n"},
  };
  for (const TooLongCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<manifest> got = parseManifest(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ErrorKind::lineTooLong) << got.error().message;
  }
}

// One line as the parser reports it, in a form a failing case can show:
// "<number> <use>" and, for an entry, "<type> <version> <url>" and its notes.
std::string describe(const ManifestLine& line) {
  static constexpr const char* uses[] = {"blank", "comment", "too-few-fields", "unknown-type", "entry", "patch"};
  std::string out = std::to_string(line.number) + " " + uses[static_cast<int>(line.use)];
  if (line.use == ManifestLine::Use::unknownType) out += " " + line.type;
  if (line.use == ManifestLine::Use::gamePatch) out += " from [" + std::string(line.patchFrom) + "]";
  if (line.use != ManifestLine::Use::entry && line.use != ManifestLine::Use::gamePatch) return out;
  out += " " + line.type + " [" + std::string(line.version) + "] [" + std::string(line.url) + "]";
  if (line.spacedValues) out += " spaced";
  if (!line.pin.empty()) out += " pin " + line.pin.substr(0, 4);
  if (!line.malformedPin.empty()) out += " pin-like [" + std::string(line.malformedPin.substr(0, 9)) + "]";
  if (line.size) out += " size " + std::to_string(*line.size);
  if (!line.malformedSize.empty()) out += " size-like [" + std::string(line.malformedSize) + "]";
  if (!line.indexPin.empty()) out += " index " + line.indexPin.substr(0, 4);
  if (!line.malformedIndexPin.empty()) out += " index-like [" + std::string(line.malformedIndexPin) + "]";
  if (line.extraFields) out += " extra";
  if (line.replaces != 0) out += " replaces " + std::to_string(line.replaces);
  return out;
}

struct HookCase {
  std::string name;
  std::string text;
  std::vector<std::string> want;
};

// The hook hears every line with what the parse did with it; the record it
// fills is the one parsed without a hook.
TEST(ParseManifest, ReportsEachLine) {
  const HookCase cases[] = {
      {"skipped lines of every kind",
       "# head\n\n  \t\nsetup-mac|1|u\naudio|1\n\xEF\xBB\xBFgame|1|u\n",
       {"1 comment", "2 blank", "3 blank", "4 unknown-type setup-mac", "5 too-few-fields",
        "6 unknown-type \xEF\xBB\xBFgame"}},
      {"neat entries are plain",
       "setup_mac|1.0|https://h/s.zip\r\nAUDIO|2|https://h/a.zip",
       {"1 entry setup_mac [1.0] [https://h/s.zip]", "2 entry audio [2] [https://h/a.zip]"}},
      {"white space around the version or the URL",
       "audio| 1|u\naudio|1 |u\naudio|1|\tu\naudio|1|u \n  audio  |1|u\naudio|1|u |x\n",
       {"1 entry audio [1] [u] spaced", "2 entry audio [1] [u] spaced replaces 1",
        "3 entry audio [1] [u] spaced replaces 2", "4 entry audio [1] [u] spaced replaces 3",
        "5 entry audio [1] [u] replaces 4", "6 entry audio [1] [u] spaced extra replaces 5"}},
      {"a trailing bar cuts nothing, a fourth piece does",
       "game|1|u|\ngame|1|u|  \ngame|1|u|v\n",
       {"1 entry game [1] [u]", "2 entry game [1] [u] replaces 1", "3 entry game [1] [u] extra replaces 2"}},
      {"game and archive share a pair, setup pairs are apart",
       "game|1|g\nsetup|1|s\nsetup_mac|1|m\nARCHIVE|2|a\nsetup_win|1|w\ngame|3|g\n",
       {"1 entry game [1] [g]", "2 entry setup [1] [s]", "3 entry setup_mac [1] [m]",
        "4 entry archive [2] [a] replaces 1", "5 entry setup_win [1] [w]", "6 entry game [3] [g] replaces 4"}},
      // A length is read wherever it stands after the URL, and is no ignored
      // piece; a malformed one is told apart and read as none.
      {"sizes",
       "game|1|u|sha256:" + std::string(64, 'a') + "|size:42\naudio|1|u|size: 7 \nsetup|1|u|size:007|x\n" +
           "setup_mac|1|u|size:-1\nsetup_win|1|u|size:+1\naudio|2|u|size:9223372036854775808\n" +
           "game|2|u|size:9223372036854775807\ngame|3|u|size:1|size:2\ngame|4|u|size:1|size:1\n" +
           "game|5|u|size:\ngame|6|u|size:1e3\ngame|7|u|SIZE:3\n",
       {"1 entry game [1] [u] pin aaaa size 42", "2 entry audio [1] [u] size 7", "3 entry setup [1] [u] size 7 extra",
        "4 entry setup_mac [1] [u] size-like [size:-1]", "5 entry setup_win [1] [u] size-like [size:+1]",
        "6 entry audio [2] [u] size-like [size:9223372036854775808] replaces 2",
        "7 entry game [2] [u] size 9223372036854775807 replaces 1",
        "8 entry game [3] [u] size-like [size:2] replaces 7", "9 entry game [4] [u] size 1 replaces 8",
        "10 entry game [5] [u] size-like [size:] replaces 9", "11 entry game [6] [u] size-like [size:1e3] replaces 10",
        "12 entry game [7] [u] extra replaces 11"}},
      // An archive's index pin is read wherever it stands after the URL, and
      // is no ignored piece; a malformed one is told apart and read as none.
      {"index pins",
       "audio|1|u|sha256:" + std::string(64, 'a') + "|size:1|index:" + std::string(64, 'B') +
           "\nsetup|1|u|size:1|index:abc\nsetup_mac|1|u|index:" + std::string(64, 'b') + "|x\n",
       {"1 entry audio [1] [u] pin aaaa size 1 index bbbb", "2 entry setup [1] [u] size 1 index-like [index:abc]",
        "3 entry setup_mac [1] [u] index bbbb extra"}},
  };
  for (const HookCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    const Result<manifest> parsed =
        parseManifest(c.text, [&](const ManifestLine& line) { got.push_back(describe(line)); });
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(*parsed, *parseManifest(c.text));
  }
}

// A fourth piece "sha256:" and 64 hex digits pins its pair's file; the digits
// are kept lower-cased. Any other fourth piece is ignored as before, and a
// later entry of the same pair replaces the pin with its own (or none).
TEST(ParseManifest, Pins) {
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct PinCase {
    std::string name;
    std::string text;
    const char* pair;  // the pair whose pin the text sets, or leaves empty
    std::string pin;   // what it holds
    std::string hook;  // how the hook reports the last line
  };
  const PinCase cases[] = {
      {"setup", "setup|1|u|sha256:" + hex, "setup", hex, "1 entry setup [1] [u] pin 0123"},
      {"setup_win", "setup_win|1|u|sha256:" + hex, "setup_win", hex, "1 entry setup_win [1] [u] pin 0123"},
      {"setup_mac", "SETUP_MAC|1|u|sha256:" + hex + "\r\n", "setup_mac", hex, "1 entry setup_mac [1] [u] pin 0123"},
      {"audio, blanks around the pin", "audio|1|u| \tsha256:" + hex + " \n", "audio", hex,
       "1 entry audio [1] [u] pin 0123"},
      {"game, upper-case digits kept lower-cased", "game|1|u|sha256:" + upper, "game", hex,
       "1 entry game [1] [u] pin 0123"},
      {"archive shares the game pin", "archive|1|u|sha256:" + hex, "game", hex, "1 entry archive [1] [u] pin 0123"},
      {"a fifth piece after a pin is ignored", "game|1|u|sha256:" + hex + "|x", "game", hex,
       "1 entry game [1] [u] pin 0123 extra"},
      {"a bare bar after a pin cuts nothing", "game|1|u|sha256:" + hex + "|", "game", hex,
       "1 entry game [1] [u] pin 0123"},
      // Pieces meant as pins that are none: no pin, told apart as pin-like.
      {"63 digits", "game|1|u|sha256:" + hex.substr(1), "game", "", "1 entry game [1] [u] pin-like [sha256:12]"},
      {"65 digits", "game|1|u|sha256:" + hex + "0", "game", "", "1 entry game [1] [u] pin-like [sha256:01]"},
      {"a digit that is not hex", "game|1|u|sha256:" + hex.substr(1) + "g", "game", "",
       "1 entry game [1] [u] pin-like [sha256:12]"},
      {"the label in capitals", "game|1|u|SHA256:" + hex, "game", "", "1 entry game [1] [u] pin-like [SHA256:01]"},
      {"a blank inside", "game|1|u|sha256: " + hex, "game", "", "1 entry game [1] [u] pin-like [sha256: 0]"},
      {"the label with a hyphen", "game|1|u|Sha-256:" + hex, "game", "", "1 entry game [1] [u] pin-like [Sha-256:0]"},
      {"the label with an underscore", "game|1|u|sha_256:" + hex, "game", "",
       "1 entry game [1] [u] pin-like [sha_256:0]"},
      {"the digits without a label", "game|1|u|" + upper, "game", "", "1 entry game [1] [u] pin-like [012345678]"},
      {"a pin-like piece, then a fifth", "game|1|u|SHA256:" + hex + "|x", "game", "",
       "1 entry game [1] [u] pin-like [SHA256:01] extra"},
      // Pieces that are not meant as SHA-256 pins are ignored fields.
      {"another hash's label", "game|1|u|sha512:" + hex, "game", "", "1 entry game [1] [u] extra"},
      {"63 digits without a label", "game|1|u|" + hex.substr(1), "game", "", "1 entry game [1] [u] extra"},
      {"the pin as a fifth piece", "game|1|u||sha256:" + hex, "game", "", "1 entry game [1] [u] extra"},
      {"a later entry without one drops it", "game|1|u|sha256:" + hex + "\narchive|2|v\n", "game", "",
       "2 entry archive [2] [v] replaces 1"},
      {"a later entry's own replaces it", "audio|1|u|sha256:" + upper + "\naudio|2|v|sha256:" + hex, "audio", hex,
       "2 entry audio [2] [v] pin 0123 replaces 1"},
  };
  for (const PinCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string last;
    const Result<manifest> got = parseManifest(c.text, [&](const ManifestLine& line) { last = describe(line); });
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(last, c.hook);
    for (const std::string_view pair : {"setup", "setup_win", "setup_mac", "audio", "game"}) {
      EXPECT_EQ(piecesOf(*got, pair).pin, pair == c.pair ? c.pin : "") << "pair " << pair;
    }
  }
}

// "game_patch" lines: a version, a URL, then "from:" and "sha256:" pieces
// in any order. Each is kept by its from version, the last line for one
// version winning; one without a from version offers nothing; none of them
// touches the game's own pair.
TEST(ParseManifest, GamePatches) {
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct PatchCase {
    std::string name;
    std::string text;
    std::vector<GamePatch> want;  // by from version, in its order
    std::string hook;             // how the hook reports the last line
  };
  const PatchCase cases[] = {
      {"from then pin",
       "game_patch|2.1|https://h/p.zst|from:2.0|sha256:" + hex,
       {{"2.1", "https://h/p.zst", "2.0", hex, 1, {}, false}},
       "1 patch from [2.0] game_patch [2.1] [https://h/p.zst] pin 0123"},
      {"pin then from, blanks trimmed, the type in capitals",
       " GAME_PATCH | 2.1 | u | sha256:" + hex + " | from: 2.0 ",
       {{"2.1", "u", "2.0", hex, 1, {}, false}},
       "1 patch from [2.0] game_patch [2.1] [u] pin 0123"},
      {"no pin",
       "game_patch|2.1|u|from:2.0",
       {{"2.1", "u", "2.0", "", 1, {}, false}},
       "1 patch from [2.0] game_patch [2.1] [u]"},
      {"no from offers nothing", "game_patch|2.1|u|sha256:" + hex, {}, "1 patch from [] game_patch [] [] pin 0123"},
      {"an empty from offers nothing", "game_patch|2.1|u|from: ", {}, "1 patch from [] game_patch [] []"},
      {"no piece after the URL", "game_patch|2.1|u", {}, "1 patch from [] game_patch [] []"},
      {"another piece is ignored",
       "game_patch|2.1|u|from:2.0|mirror:9",
       {{"2.1", "u", "2.0", "", 1, {}, false}},
       "1 patch from [2.0] game_patch [2.1] [u] extra"},
      {"a size is read",
       "game_patch|2.1|u|from:2.0|size:0009",
       {{"2.1", "u", "2.0", "", 1, 9, false}},
       "1 patch from [2.0] game_patch [2.1] [u] size 9"},
      {"a malformed size is no size",
       "game_patch|2.1|u|from:2.0|size:+9",
       {{"2.1", "u", "2.0", "", 1, {}, true}},
       "1 patch from [2.0] game_patch [2.1] [u] size-like [size:+9]"},
      {"the last line for one from wins",
       "game_patch|2.1|a|from:2.0\ngame_patch|2.2|b|from:2.0",
       {{"2.2", "b", "2.0", "", 2, {}, false}},
       "2 patch from [2.0] game_patch [2.2] [b] replaces 1"},
      {"patches from several versions",
       "game_patch|3|a|from:1\ngame_patch|3|b|from:2",
       {{"3", "a", "1", "", 1, {}, false}, {"3", "b", "2", "", 2, {}, false}},
       "2 patch from [2] game_patch [3] [b]"},
  };
  for (const PatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string last;
    const Result<manifest> got = parseManifest(c.text, [&](const ManifestLine& line) { last = describe(line); });
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(last, c.hook);
    std::vector<GamePatch> patches;
    for (const auto& [from, patch] : got->gamePatches) patches.push_back(patch);
    EXPECT_EQ(patches, c.want);
    EXPECT_EQ(got->gameVersion, "");
    EXPECT_EQ(got->gameURL, "");
    EXPECT_TRUE(got->pieces.empty());
  }
}

// The lines before an over-long one are reported; the parse then fails.
TEST(ParseManifest, ReportsLinesBeforeOneTooLong) {
  std::vector<std::size_t> numbers;
  const Result<manifest> got = parseManifest("game|1|g\n#\n" + entryOfSize(maxLineBytes) + "\ngame|2|g\n",
                                             [&](const ManifestLine& line) { numbers.push_back(line.number); });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(numbers, (std::vector<std::size_t>{1, 2}));
}

}  // namespace
}  // namespace virelune
