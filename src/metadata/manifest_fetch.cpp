#include "metadata/manifest_fetch.h"

#include <span>
#include <utility>
#include <vector>

#include "base/line_reader.h"
#include "metadata/signature_failure.h"
#include "transfer/download_string.h"

namespace virelune {

Result<ReceivedManifest> receiveManifest(std::string_view url, const HttpsOptions& options, bool hashed,
                                         const ManifestLineHook& onLine) {
  Result<HttpsResponse> response = requestManifestBody(url, options);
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

  StreamLines lines{readMore};
  received.parsed = parseManifestLines([&lines] { return nextLine(lines); }, onLine);
  if (!received.parsed && received.parsed.error().kind != ErrorKind::lineTooLong) {
    return std::unexpected(received.parsed.error());
  }
  // A line too long fails the parse, but the body is still read to its end:
  // a body that cannot be read fails as that, as when it was read whole
  // before parsing, and a signature is checked over all of it.
  std::vector<char> rest(ended ? 0 : smallBodyReadSize);
  while (!ended) {
    if (Result<std::size_t> more = readMore(rest); !more) return std::unexpected(more.error());
  }
  if (hasher) received.digest = hasher->finish();
  return received;
}

Result<std::string> downloadManifestSignature(std::string_view manifestURL, const HttpsOptions& options) {
  Result<HttpsResponse> response = httpsGet(std::string(manifestURL) + ".minisig", options);
  if (!response) return signatureFailure(response.error().message);
  if (response->status >= 400) return signatureFailure("missing (" + response->statusText + ")");
  // One byte more than the limit tells a body that is too large, however
  // much more it would decode to; the rest is never read.
  Result<std::string> body = readBodyUpTo(*response, maxSignatureFileBytes + 1);
  if (!body) return signatureFailure(body.error().message);
  if (body->size() > maxSignatureFileBytes) return signatureFailure("malformed (larger than 64 KiB)");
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

ManifestTrustOutcome runManifestTrust(std::string_view url, const ManifestTrust& trust) {
  const bool signedFeed = !trust.keys.empty();
  ManifestTrustOutcome outcome{receiveManifest(url, trust.http, signedFeed, trust.onLine), std::nullopt};
  if (!outcome.received || !signedFeed) return outcome;
  const ReceivedManifest& received = *outcome.received;

  std::optional<ManifestFloor> floor;
  if (!trust.floor.empty()) {
    Result<std::optional<ManifestFloor>> kept = loadManifestFloor(trust.floor);
    if (!kept) {
      outcome.signature = std::unexpected(kept.error());
      return outcome;
    }
    floor = *kept;
  }
  Result<std::string> minisig = downloadManifestSignature(url, trust.http);
  outcome.signature =
      minisig ? verifyManifestSignature({received.digest, manifestFileName(url)}, *minisig, trust.keys, floor)
              : Result<AcceptedSignature>(std::unexpected(minisig.error()));
  const Result<AcceptedSignature>& accepted = *outcome.signature;
  if (trust.floor.empty() || !accepted || !received.parsed) return outcome;
  // The signature is not older than the floor: the floor moves up to it, or,
  // at the same timestamp, takes this manifest's hash when it held none.
  if (!floor || accepted->timestamp > floor->timestamp || floor->sha256.empty()) {
    // Best effort: the manifest in hand is verified either way; a file that
    // cannot be written only keeps the older floor for later runs.
    (void)saveManifestFloor(trust.floor, {accepted->timestamp, received.digest.sha256});
  }
  return outcome;
}

Result<manifest> fetchManifest(std::string_view url, const ManifestTrust& trust) {
  ManifestTrustOutcome outcome = runManifestTrust(url, trust);
  if (!outcome.received) return std::unexpected(outcome.received.error());
  if (outcome.signature && !*outcome.signature) return std::unexpected(outcome.signature->error());
  return std::move(outcome.received->parsed);
}

}  // namespace virelune
