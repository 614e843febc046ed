// The manifest parser on arbitrary bytes. For text of ASCII bytes, whose
// trimming and lower-casing need no Unicode, the record must be what the
// format's rules, written out plainly below, give; for any text the parse
// fails only at an over-long line, and no stored value has white space left
// at either end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "metadata/manifest.h"
#include "plain_text.h"
#include "sandbox.h"

namespace virelune::fuzzing {
namespace {

// The pin a fourth piece gives: "sha256:" and 64 hex digits, trimmed, the
// digits lower-cased; nothing for any other piece.
std::string pinByTheRules(std::string_view piece) {
  piece = trimAscii(piece);
  if (piece.size() != 7 + 64 || piece.substr(0, 7) != "sha256:") return {};
  for (const char c : piece.substr(7)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return {};
  }
  return lowerAscii(piece.substr(7));
}

// What the "size:" pieces among `pieces` (from the fourth on) give: a
// piece "size:" and decimal digits only, below 2^63, is a length; any other
// "size:" piece, or two lengths that differ, make the size malformed and
// none.
void sizeByTheRules(const std::vector<std::string_view>& pieces, std::optional<std::uint64_t>& size, bool& malformed) {
  for (std::size_t i = 3; i < pieces.size(); ++i) {
    const std::string_view piece = trimAscii(pieces[i]);
    if (!piece.starts_with("size:")) continue;
    const std::string_view digits = trimAscii(piece.substr(5));
    bool valid = !digits.empty();
    std::uint64_t value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9' || value > ((std::uint64_t{1} << 63) - 1 - static_cast<unsigned>(c - '0')) / 10) {
        valid = false;
        break;
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (!valid || (size && *size != value)) {
      malformed = true;
    } else {
      size = value;
    }
  }
  if (malformed) size.reset();
}

// The record the rules give, for text whose lines all stay clearly under
// the limit.
manifest byTheRules(std::string_view text) {
  manifest m;
  std::size_t lineNumber = 0;
  for (std::string_view line : split(text, '\n')) {
    ++lineNumber;
    line = trimAscii(line);
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string_view> pieces = split(line, '|');
    if (pieces.size() < 3) continue;
    const std::string type = lowerAscii(trimAscii(pieces[0]));
    const std::string version(trimAscii(pieces[1]));
    const std::string url(trimAscii(pieces[2]));
    if (type == "game_patch") {
      // Tagged pieces in any order; the last "from:" and the last pin count.
      GamePatch patch{version, url, {}, {}, lineNumber, {}, false};
      sizeByTheRules(pieces, patch.size, patch.malformedSize);
      for (std::size_t i = 3; i < pieces.size(); ++i) {
        const std::string_view piece = trimAscii(pieces[i]);
        if (piece.starts_with("from:")) {
          patch.from = trimAscii(piece.substr(5));
        } else if (const std::string pin = pinByTheRules(piece); !pin.empty()) {
          patch.pin = pin;
        }
      }
      if (!patch.from.empty()) m.gamePatches[patch.from] = patch;
      continue;
    }
    // What follows the URL goes with the pair: the fourth piece's pin, and
    // every later piece, trimmed, the empty ones left out.
    EntryPieces after;
    after.pin = pieces.size() > 3 ? pinByTheRules(pieces[3]) : std::string();
    for (std::size_t i = 3; i < pieces.size(); ++i) {
      if (!trimAscii(pieces[i]).empty()) after.tagged.emplace_back(trimAscii(pieces[i]));
    }
    sizeByTheRules(pieces, after.size, after.malformedSize);
    std::string pair = type == "archive" ? "game" : type;
    if (type == "setup") {
      m.setupVersion = version, m.setupURL = url;
    } else if (type == "setup_win") {
      m.setupVersionWin = version, m.setupURLWin = url;
    } else if (type == "setup_mac") {
      m.setupVersionMac = version, m.setupURLMac = url;
    } else if (type == "audio") {
      m.audioVersion = version, m.audioURL = url;
    } else if (pair == "game") {
      m.gameVersion = version, m.gameURL = url;
    } else {
      continue;
    }
    if (after == EntryPieces{}) {
      m.pieces.erase(pair);
    } else {
      m.pieces[pair] = after;
    }
  }
  return m;
}

}  // namespace
}  // namespace virelune::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace virelune;
  using namespace virelune::fuzzing;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const LineLengths lengths = lineLengths(text);
  const Result<manifest> parsed = parseManifest(text);
  if (lengths == LineLengths::over) {
    check(!parsed && parsed.error().kind == ErrorKind::lineTooLong, "an over-long line fails the parse");
    return 0;
  }
  if (lengths == LineLengths::under) check(parsed.has_value(), "only an over-long line fails the parse");
  if (!parsed) return 0;
  for (const std::string* field : {&parsed->setupVersion, &parsed->setupURL, &parsed->setupVersionWin,
                                   &parsed->setupURLWin, &parsed->setupVersionMac, &parsed->setupURLMac,
                                   &parsed->audioVersion, &parsed->gameVersion, &parsed->audioURL, &parsed->gameURL}) {
    check(trimSpace(*field) == *field, "stored values are trimmed");
  }
  if (lengths == LineLengths::under && isAscii(text))
    check(*parsed == byTheRules(text), "the record follows the rules");
  return 0;
}
