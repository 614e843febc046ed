#include "metadata/manifest.h"

#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/line_reader.h"
#include "base/text.h"
#include "metadata/manifest_timestamp.h"
#include "transfer/https/https_client.h"

namespace virelune {
namespace {

// Reads of the body go through a buffer of this size: a manifest is a few
// lines, and a larger one streams through it.
constexpr std::size_t readChunk = 32768;

constexpr std::string_view pinLabel = "sha256:";

// The fields an entry type fills, or nulls for an unknown type.
struct FieldPair {
  std::string* version;
  std::string* url;
  std::string* pin;
};

FieldPair fieldsFor(manifest& m, std::string_view type) {
  if (type == "setup") return {&m.setupVersion, &m.setupURL, &m.setupPin};
  if (type == "setup_win") return {&m.setupVersionWin, &m.setupURLWin, &m.setupPinWin};
  if (type == "setup_mac") return {&m.setupVersionMac, &m.setupURLMac, &m.setupPinMac};
  if (type == "audio") return {&m.audioVersion, &m.audioURL, &m.audioPin};
  if (type == "game" || type == "archive") return {&m.gameVersion, &m.gameURL, &m.gamePin};
  return {nullptr, nullptr, nullptr};
}

// Whether a piece that pinDigits refused was still meant as a pin: it names
// SHA-256 the way people write it, or it is a SHA-256 without its label.
bool looksLikePin(std::string_view piece) {
  piece = trimSpace(piece);
  const auto labelled = [&](std::string_view label) {
    return equalsIgnoringAsciiCase(piece.substr(0, label.size()), label);
  };
  if (labelled("sha256") || labelled("sha-256") || labelled("sha_256")) return true;
  return piece.size() == 64 && piece.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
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
  // The fourth piece, up to a fifth bar if any; what follows it is ignored.
  const std::size_t fifthBar = rest.find('|');
  const std::string_view fourth = urlEndsAtBar ? rest.substr(0, fifthBar) : std::string_view();
  *fields.pin = pinDigits(fourth);

  seen.use = ManifestLine::Use::entry;
  seen.version = *fields.version;
  seen.url = *fields.url;
  seen.pin = *fields.pin;
  if (fields.pin->empty() && looksLikePin(fourth)) seen.malformedPin = trimSpace(fourth);
  // A bare trailing bar cuts nothing off, and a pin is read, not ignored; a
  // piece meant as one is told apart as such.
  std::string_view ignored = rest;
  if (!fields.pin->empty() || !seen.malformedPin.empty()) {
    ignored = fifthBar == std::string_view::npos ? std::string_view() : rest.substr(fifthBar + 1);
  }
  seen.extraFields = urlEndsAtBar && !trimSpace(ignored).empty();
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

// Reads the rest of `response`'s body into memory.
Result<std::string> readWholeBody(HttpsResponse& response) {
  std::string body;
  std::vector<char> buffer(readChunk);
  for (;;) {
    const BodyRead read = readBody(response, buffer);
    body.append(buffer.data(), read.count);
    if (read.outcome == BodyRead::Outcome::end) return body;
    if (read.outcome == BodyRead::Outcome::failed) return std::unexpected(read.error);
  }
}

// The manifest's response, once it is one that has a manifest for a body.
Result<HttpsResponse> requestManifest(std::string_view url, const HttpsOptions& options) {
  Result<HttpsResponse> response = httpsGet(url, options);
  if (!response) return std::unexpected(response.error());
  if (response->status >= 400) return fail("manifest request failed: " + response->statusText);
  return response;
}

}  // namespace

std::string pinDigits(std::string_view piece) {
  piece = trimSpace(piece);
  if (!piece.starts_with(pinLabel)) return {};
  const std::string_view hex = piece.substr(pinLabel.size());
  if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) return {};
  return lowerCase(hex);
}

Result<manifest> parseManifest(std::string_view text, const ManifestLineHook& onLine) {
  ManifestParse parse;
  TextLines lines{text};
  for (;;) {
    Result<std::optional<std::string_view>> line = nextLine(lines);
    if (!line) return std::unexpected(line.error());
    if (!*line) return parse.m;
    parseLine(parse, **line, onLine);
  }
}

Result<std::string> downloadString(std::string_view url, const HttpsOptions& options) {
  Result<HttpsResponse> response = requestManifest(url, options);
  if (!response) return std::unexpected(response.error());
  return readWholeBody(*response);
}

Result<ReceivedManifest> receiveManifest(std::string_view url, const HttpsOptions& options, bool hashed,
                                         const ManifestLineHook& onLine) {
  Result<HttpsResponse> response = requestManifest(url, options);
  if (!response) return std::unexpected(response.error());

  ReceivedManifest received;
  std::optional<ManifestHasher> hasher;
  if (hashed) hasher.emplace();
  bool ended = false;
  // Every byte of the body passes here once, on its way to the lines: it is
  // counted and hashed, and nothing of it is kept beyond the line reader's
  // buffer.
  const auto readMore = [&](std::span<char> room) -> Result<std::size_t> {
    while (!ended) {
      const BodyRead read = readBody(*response, room);
      if (read.outcome == BodyRead::Outcome::failed) return std::unexpected(read.error);
      ended = read.outcome == BodyRead::Outcome::end;
      if (read.count == 0) continue;
      received.size += read.count;
      if (hasher) hasher->update(std::string_view(room.data(), read.count));
      return read.count;
    }
    return std::size_t{0};
  };

  ManifestParse parse;
  StreamLines lines{readMore};
  for (;;) {
    Result<std::optional<std::string_view>> line = nextLine(lines);
    if (!line && line.error().kind != ErrorKind::lineTooLong) return std::unexpected(line.error());
    if (!line) {
      received.parsed = std::unexpected(line.error());
      break;
    }
    if (!*line) {
      received.parsed = std::move(parse.m);
      break;
    }
    parseLine(parse, **line, onLine);
  }
  // A line too long fails the parse, but the body is still read to its end:
  // a body that cannot be read fails as that, as when it was read whole
  // before parsing, and a signature is checked over all of it.
  std::vector<char> rest(ended ? 0 : readChunk);
  while (!ended) {
    if (Result<std::size_t> more = readMore(rest); !more) return std::unexpected(more.error());
  }
  if (hasher) received.digest = hasher->finish();
  return received;
}

Result<std::string> downloadManifestSignature(std::string_view manifestURL, const HttpsOptions& options) {
  constexpr std::string_view signatureFailure = "manifest signature: ";
  Result<HttpsResponse> response = httpsGet(std::string(manifestURL) + ".minisig", options);
  if (!response) return fail(std::string(signatureFailure) + response.error().message);
  if (response->status >= 400) return fail(std::string(signatureFailure) + "missing (" + response->statusText + ")");
  // One byte more than the limit tells a body that is too large, however
  // much more it would decode to; the rest is never read.
  std::string body(maxSignatureFileBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < body.size()) {
    const BodyRead read = readBody(*response, std::span<char>(body).subspan(filled));
    filled += read.count;
    if (read.outcome == BodyRead::Outcome::failed) return fail(std::string(signatureFailure) + read.error.message);
    if (read.outcome == BodyRead::Outcome::end) break;
  }
  if (filled > maxSignatureFileBytes) return fail(std::string(signatureFailure) + "malformed (larger than 64 KiB)");
  body.resize(filled);
  return body;
}

std::string manifestFileName(std::string_view url) {
  // The path begins at the first "/" after the scheme's "//" and ends at a
  // query or a fragment.
  const std::size_t authority = url.find("//");
  const std::size_t pathStart = url.find('/', authority == std::string_view::npos ? 0 : authority + 2);
  if (pathStart == std::string_view::npos) return {};
  std::string_view path = url.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(path.substr(path.rfind('/') + 1));
}

Result<AcceptedSignature> checkManifestSignature(std::string_view url, const ManifestDigest& digest,
                                                 std::span<const FeedPublicKey> keys,
                                                 const std::optional<ManifestFloor>& floor,
                                                 const HttpsOptions& options) {
  Result<std::string> minisig = downloadManifestSignature(url, options);
  if (!minisig) return std::unexpected(minisig.error());
  return verifyManifestSignature({digest, manifestFileName(url)}, *minisig, keys, floor);
}

Result<manifest> fetchManifest(std::string_view url, const ManifestTrust& trust) {
  const bool signedFeed = !trust.keys.empty();
  Result<ReceivedManifest> received = receiveManifest(url, {}, signedFeed);
  if (!received) return std::unexpected(received.error());
  if (!signedFeed) return std::move(received->parsed);

  const Result<std::optional<ManifestFloor>> floor = loadManifestTimestamp(trust.timestampFile);
  if (!floor) return std::unexpected(floor.error());
  Result<AcceptedSignature> accepted = checkManifestSignature(url, received->digest, trust.keys, *floor);
  if (!accepted) return std::unexpected(accepted.error());
  if (!received->parsed) return std::move(received->parsed);
  // The signature is not older than the floor: the floor moves up to it, or,
  // at the same timestamp, takes this manifest's hash when it held none.
  const std::optional<ManifestFloor>& last = *floor;
  if (!last || accepted->timestamp > last->timestamp || last->sha256.empty()) {
    // Best effort: the manifest in hand is verified either way; a file that
    // cannot be written only keeps the older floor for later runs.
    (void)saveManifestTimestamp(trust.timestampFile, {accepted->timestamp, received->digest.sha256});
  }
  return std::move(received->parsed);
}

}  // namespace virelune
