#include "metadata/manifest.h"

#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/line_reader.h"
#include "base/text.h"

namespace virelune {
namespace {

constexpr std::string_view sizeLabel = "size:";

// Takes the "size:" pieces of `tagged` into `size` and `malformed`: one
// malformed piece, or two that disagree, make the line's size malformed.
// Returns the first malformed piece's text, empty when there is none.
std::string_view takeSize(const std::vector<std::string>& tagged, std::optional<std::uint64_t>& size, bool& malformed) {
  std::string_view bad;
  for (const std::string& piece : tagged) {
    const SizePiece read = sizePiece(piece);
    if (!read.isSize) continue;
    if (!read.bytes || (size && *size != *read.bytes)) {
      malformed = true;
      if (bad.empty()) bad = piece;
      continue;
    }
    size = read.bytes;
  }
  if (malformed) size.reset();
  return bad;
}

// The fields an entry type fills, or nulls for an unknown type.
struct FieldPair {
  std::string* version;
  std::string* url;
};

FieldPair fieldsFor(manifest& m, std::string_view pair) {
  if (pair == "setup") return {&m.setupVersion, &m.setupURL};
  if (pair == "setup_win") return {&m.setupVersionWin, &m.setupURLWin};
  if (pair == "setup_mac") return {&m.setupVersionMac, &m.setupURLMac};
  if (pair == "audio") return {&m.audioVersion, &m.audioURL};
  if (pair == "game") return {&m.gameVersion, &m.gameURL};
  return {nullptr, nullptr};
}

// Every "|" piece of `rest` (what follows the URL's bar), trimmed, in line
// order, the empty ones left out.
std::vector<std::string> piecesAfterURL(std::string_view rest) {
  std::vector<std::string> pieces;
  for (;;) {
    const std::size_t bar = rest.find('|');
    const std::string_view piece = trimSpace(rest.substr(0, bar));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (bar == std::string_view::npos) return pieces;
    rest.remove_prefix(bar + 1);
  }
}

// Whether `text` is a SHA-256 written out: 64 hex digits, either case.
bool isSha256Hex(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Whether a piece that pinDigits refused was still meant as a pin: it names
// SHA-256 the way people write it, or it is a SHA-256 without its label.
bool looksLikePin(std::string_view piece) {
  piece = trimSpace(piece);
  const auto labelled = [&](std::string_view label) {
    return equalsIgnoringAsciiCase(piece.substr(0, label.size()), label);
  };
  if (labelled("sha256") || labelled("sha-256") || labelled("sha_256")) return true;
  return isSha256Hex(piece);
}

// The same text as `piece` (a copy of part of `line`) within `line` itself,
// so that a view of it outlives the copy.
std::string_view viewInLine(std::string_view line, std::string_view piece) {
  const std::size_t at = line.find(piece);
  return at == std::string_view::npos ? std::string_view() : line.substr(at, piece.size());
}

// Whether trimming `piece` removes anything.
bool hasSurroundingSpace(std::string_view piece) { return trimSpace(piece).size() != piece.size(); }

constexpr std::string_view gamePatchType = "game_patch";
constexpr std::string_view fromLabel = "from:";

// A "game_patch" line: its version and URL, then tagged pieces in any order,
// "from:<version>" and "sha256:<hex>". Kept by its from version, the last
// line for one version winning; one without a from version offers nothing.
ManifestLine applyPatchLine(manifest& m, ManifestLine seen, const std::array<std::string_view, 3>& pieces,
                            std::string_view rest) {
  seen.use = ManifestLine::Use::gamePatch;
  GamePatch patch;
  patch.version = trimSpace(pieces[1]);
  patch.url = trimSpace(pieces[2]);
  patch.line = seen.number;
  const std::vector<std::string> tagged = rest.empty() ? std::vector<std::string>() : piecesAfterURL(rest);
  for (const std::string& piece : tagged) {
    if (piece.starts_with(fromLabel)) {
      patch.from = trimSpace(std::string_view(piece).substr(fromLabel.size()));
    } else if (std::string pin = pinDigits(piece); !pin.empty()) {
      patch.pin = std::move(pin);
    } else if (!sizePiece(piece).isSize) {
      seen.extraFields = true;
    }
  }
  // Views into the line itself, which outlives the hook; `tagged` does not.
  if (const std::string_view bad = takeSize(tagged, patch.size, patch.malformedSize); !bad.empty()) {
    seen.malformedSize = viewInLine(rest, bad);
  }
  seen.pin = patch.pin;
  seen.size = patch.size;
  if (patch.from.empty()) return seen;
  auto [at, added] = m.gamePatches.try_emplace(patch.from);
  if (!added) seen.replaces = at->second.line;
  at->second = std::move(patch);
  seen.version = at->second.version;
  seen.url = at->second.url;
  seen.patchFrom = at->first;
  return seen;
}

// For each pair of fields set so far (known by its version field), the line
// that last set it.
using EntryLines = std::vector<std::pair<const std::string*, std::size_t>>;

// Applies one line to `m` and says what it did with it.
ManifestLine applyLine(manifest& m, std::string_view raw, EntryLines& entryLines, std::size_t number) {
  ManifestLine seen;
  seen.number = number;
  seen.text = raw;
  const std::string_view line = trimSpace(raw);
  if (line.empty()) return seen;
  if (line.front() == '#') {
    seen.use = ManifestLine::Use::comment;
    return seen;
  }
  // Only the first three "|" pieces matter; anything after is ignored.
  std::array<std::string_view, 3> pieces;
  std::size_t found = 0;
  std::string_view rest = line;
  bool urlEndsAtBar = false;
  while (found < 3) {
    const std::size_t bar = rest.find('|');
    pieces[found++] = rest.substr(0, bar);
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
    urlEndsAtBar = found == 3;
  }
  if (found < 3) {
    seen.use = ManifestLine::Use::tooFewFields;
    return seen;
  }
  seen.type = lowerCase(trimSpace(pieces[0]));
  if (seen.type == gamePatchType) return applyPatchLine(m, seen, pieces, urlEndsAtBar ? rest : std::string_view());
  const std::string_view pair = pairOfType(seen.type);
  const FieldPair fields = fieldsFor(m, pair);
  if (fields.version == nullptr) {
    seen.use = ManifestLine::Use::unknownType;
    return seen;
  }
  *fields.version = trimSpace(pieces[1]);
  *fields.url = trimSpace(pieces[2]);
  // What the line carries after its URL goes with its pair, replacing what
  // an earlier line of the pair carried. Only the fourth piece, up to a
  // fifth bar if any, can be the pin.
  EntryPieces after;
  const std::size_t fifthBar = rest.find('|');
  const std::string_view fourth = urlEndsAtBar ? rest.substr(0, fifthBar) : std::string_view();
  after.pin = pinDigits(fourth);
  if (urlEndsAtBar) after.tagged = piecesAfterURL(rest);
  const std::string_view badSize = takeSize(after.tagged, after.size, after.malformedSize);
  if (after == EntryPieces{}) {
    m.pieces.erase(std::string(pair));
  } else {
    m.pieces[std::string(pair)] = after;
  }

  seen.use = ManifestLine::Use::entry;
  seen.version = *fields.version;
  seen.url = *fields.url;
  seen.pin = after.pin;
  seen.size = after.size;
  if (!badSize.empty()) seen.malformedSize = viewInLine(rest, badSize);
  if (after.pin.empty() && looksLikePin(fourth)) seen.malformedPin = trimSpace(fourth);
  // A bare trailing bar cuts nothing off, and a pin is read, not ignored; a
  // piece meant as one is told apart as such.
  std::string_view ignored = rest;
  if (!after.pin.empty() || !seen.malformedPin.empty()) {
    ignored = fifthBar == std::string_view::npos ? std::string_view() : rest.substr(fifthBar + 1);
  }
  // Size and index pieces are read, not ignored; an index piece that holds
  // no pin is told apart as such.
  bool ignoredPieces = false;
  for (const std::string& piece : piecesAfterURL(ignored)) {
    const std::string_view trimmed = trimSpace(piece);
    if (trimmed.starts_with(indexPinLabel)) {
      if (!isSha256Hex(trimmed.substr(indexPinLabel.size())) && seen.malformedIndexPin.empty()) {
        seen.malformedIndexPin = viewInLine(rest, trimmed);
      }
      continue;
    }
    ignoredPieces = ignoredPieces || !sizePiece(piece).isSize;
  }
  seen.extraFields = urlEndsAtBar && ignoredPieces;
  seen.indexPin = indexPinOf(after);
  // When the URL runs to the end of the line, the line's own trimming took
  // any white space after it.
  const bool lineEndTrimmed = line.data() + line.size() != raw.data() + raw.size();
  seen.spacedValues =
      hasSurroundingSpace(pieces[1]) || hasSurroundingSpace(pieces[2]) || (!urlEndsAtBar && lineEndTrimmed);
  for (auto& [pair, lineNumber] : entryLines) {
    if (pair != fields.version) continue;
    seen.replaces = lineNumber;
    lineNumber = number;
    return seen;
  }
  entryLines.emplace_back(fields.version, number);
  return seen;
}

// The parse of one manifest, line after line.
struct ManifestParse {
  manifest m;
  EntryLines entryLines;
  std::size_t number = 0;
};

void parseLine(ManifestParse& parse, std::string_view line, const ManifestLineHook& onLine) {
  const ManifestLine seen = applyLine(parse.m, line, parse.entryLines, ++parse.number);
  if (onLine) onLine(seen);
}

}  // namespace

std::string_view pairOfType(std::string_view type) {
  // "archive" is the data archive's older name.
  if (type == "archive") return "game";
  for (const std::string_view pair : {"setup", "setup_win", "setup_mac", "audio", "game"}) {
    if (type == pair) return pair;
  }
  return {};
}

const EntryPieces& piecesOf(const manifest& m, std::string_view pair) {
  static const EntryPieces none;
  const auto found = m.pieces.find(pair);
  return found == m.pieces.end() ? none : found->second;
}

std::string pinDigits(std::string_view piece) {
  piece = trimSpace(piece);
  if (!piece.starts_with(pinLabel)) return {};
  const std::string_view hex = piece.substr(pinLabel.size());
  if (!isSha256Hex(hex)) return {};
  return lowerCase(hex);
}

std::string indexPinOf(const EntryPieces& pieces) {
  for (const std::string& tagged : pieces.tagged) {
    const std::string_view piece = trimSpace(tagged);
    if (!piece.starts_with(indexPinLabel)) continue;
    const std::string_view hex = piece.substr(indexPinLabel.size());
    if (isSha256Hex(hex)) return lowerCase(hex);
  }
  return {};
}

SizePiece sizePiece(std::string_view piece) {
  piece = trimSpace(piece);
  if (!piece.starts_with(sizeLabel)) return {};
  SizePiece read{true, std::nullopt};
  // Digits only, blanks around them allowed as around a from: version;
  // parseDecimal takes no sign.
  const std::optional<std::uint64_t> bytes = parseDecimal(trimSpace(piece.substr(sizeLabel.size())));
  if (bytes && *bytes < (std::uint64_t{1} << 63)) read.bytes = bytes;
  return read;
}

Result<manifest> parseManifestLines(const ManifestLineSource& next, const ManifestLineHook& onLine) {
  ManifestParse parse;
  for (;;) {
    Result<std::optional<std::string_view>> line = next();
    if (!line) return std::unexpected(line.error());
    if (!*line) return parse.m;
    parseLine(parse, **line, onLine);
  }
}

Result<manifest> parseManifest(std::string_view text, const ManifestLineHook& onLine) {
  TextLines lines{text};
  return parseManifestLines([&lines] { return nextLine(lines); }, onLine);
}

}  // namespace virelune
