#include "metadata/manifest.h"

#include <array>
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

void applyLine(manifest& m, std::string_view raw) {
  const std::string_view line = trimSpace(raw);
  if (line.empty() || line.front() == '#') return;
  // Only the first three "|" pieces matter; anything after is ignored.
  std::array<std::string_view, 3> pieces;
  std::size_t found = 0;
  std::string_view rest = line;
  while (found < 3) {
    const std::size_t bar = rest.find('|');
    pieces[found++] = rest.substr(0, bar);
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (found < 3) return;
  const FieldPair fields = fieldsFor(m, lowerCase(trimSpace(pieces[0])));
  if (fields.version == nullptr) return;
  *fields.version = trimSpace(pieces[1]);
  *fields.url = trimSpace(pieces[2]);
}

}  // namespace

Result<manifest> parseManifest(std::string_view text) {
  manifest m;
  TextLines lines{text};
  for (;;) {
    Result<std::optional<std::string_view>> line = nextLine(lines);
    if (!line) return std::unexpected(line.error());
    if (!*line) return m;
    applyLine(m, **line);
  }
}

Result<std::string> downloadString(std::string_view url) {
  Result<HttpsResponse> response = httpsGet(url);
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
