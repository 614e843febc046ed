#include "metadata/manifest.h"

#include <array>
#include <utility>
#include <vector>

#include "base/line_reader.h"
#include "base/text.h"
#include "transfer/https_client.h"

namespace virelune {
namespace {

// Reading the manifest whole is fine: it is a few lines, and a chunk of this
// size keeps the number of reads small for the rare larger one.
constexpr std::size_t readChunk = 32768;

// The pair of fields an entry type fills, or nulls for an unknown type.
struct FieldPair {
  std::string* version;
  std::string* url;
};

FieldPair fieldsFor(manifest& m, std::string_view type) {
  if (type == "setup") return {&m.setupVersion, &m.setupURL};
  if (type == "setup_win") return {&m.setupVersionWin, &m.setupURLWin};
  if (type == "setup_mac") return {&m.setupVersionMac, &m.setupURLMac};
  if (type == "audio") return {&m.audioVersion, &m.audioURL};
  if (type == "game" || type == "archive") return {&m.gameVersion, &m.gameURL};
  return {nullptr, nullptr};
}

// Whether trimming `piece` removes anything.
bool hasSurroundingSpace(std::string_view piece) { return trimSpace(piece).size() != piece.size(); }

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
  const FieldPair fields = fieldsFor(m, seen.type);
  if (fields.version == nullptr) {
    seen.use = ManifestLine::Use::unknownType;
    return seen;
  }
  *fields.version = trimSpace(pieces[1]);
  *fields.url = trimSpace(pieces[2]);

  seen.use = ManifestLine::Use::entry;
  seen.version = *fields.version;
  seen.url = *fields.url;
  // A bare trailing bar cuts nothing off.
  seen.extraFields = urlEndsAtBar && !trimSpace(rest).empty();
  // When the URL runs to the end of the line, the line's own trimming took
  // any white space after it.
  const bool lineEndTrimmed = line.data() + line.size() != raw.data() + raw.size();
  seen.spacedValues = hasSurroundingSpace(pieces[1]) || hasSurroundingSpace(pieces[2]) ||
                      (!urlEndsAtBar && lineEndTrimmed);
  for (auto& [pair, lineNumber] : entryLines) {
    if (pair != fields.version) continue;
    seen.replaces = lineNumber;
    lineNumber = number;
    return seen;
  }
  entryLines.emplace_back(fields.version, number);
  return seen;
}

}  // namespace

Result<manifest> parseManifest(std::string_view text, const ManifestLineHook& onLine) {
  manifest m;
  EntryLines entryLines;
  TextLines lines{text};
  for (std::size_t number = 1;; ++number) {
    Result<std::optional<std::string_view>> line = nextLine(lines);
    if (!line) return std::unexpected(line.error());
    if (!*line) return m;
    const ManifestLine seen = applyLine(m, **line, entryLines, number);
    if (onLine) onLine(seen);
  }
}

Result<std::string> downloadString(std::string_view url, const HttpsOptions& options) {
  Result<HttpsResponse> response = httpsGet(url, options);
  if (!response) return std::unexpected(response.error());
  if (response->status >= 400) return fail("manifest request failed: " + response->statusText);
  std::string body;
  std::vector<char> buffer(readChunk);
  for (;;) {
    const BodyRead read = readBody(*response, buffer);
    body.append(buffer.data(), read.count);
    if (read.outcome == BodyRead::Outcome::end) return body;
    if (read.outcome == BodyRead::Outcome::failed) return std::unexpected(read.error);
  }
}

Result<manifest> fetchManifest(std::string_view url) {
  Result<std::string> text = downloadString(url);
  if (!text) return std::unexpected(text.error());
  return parseManifest(*text);
}

}  // namespace virelune
