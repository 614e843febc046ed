#include "feedcheck/local_feed.h"

#include <fcntl.h>

#include "base/file_system.h"
#include "base/paths.h"
#include "base/text.h"
#include "metadata/signature_failure.h"
#include "transfer/sha256.h"

namespace virelune {
namespace {

constexpr std::size_t chunk = 1 << 20;

// Reads the whole file, handing each piece to `take`, and up to `limit`
// bytes (one more tells a larger file).
Result<std::uint64_t> readPieces(const std::string& path, const std::function<void(std::string_view)>& take) {
  Result<FileHandle> file = openRegularFile(path);
  if (!file) return std::unexpected(file.error());
  std::string buffer(chunk, '\0');
  std::uint64_t size = 0;
  for (;;) {
    Result<std::size_t> n = readUpTo(*file, buffer.data(), buffer.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return size;
    size += *n;
    take(std::string_view(buffer.data(), *n));
  }
}

}  // namespace

std::optional<std::string> pathBelowBaseURL(std::string_view url, std::string_view baseURL) {
  if (!url.starts_with(baseURL)) return std::nullopt;
  std::string relative(url.substr(baseURL.size()));
  if (relative.empty() || relative.starts_with('/') || cleanPath(relative) != relative || relative == ".." ||
      relative.starts_with("../") || relative.find_first_of("?#") != std::string::npos) {
    return std::nullopt;
  }
  return relative;
}

Result<std::string> localPathOf(const LocalFeed& feed, std::string_view url) {
  const auto refuse = [&] { return fail(printableText(url) + ": not a file under " + printableText(feed.baseURL)); };
  const std::optional<std::string> relative = pathBelowBaseURL(url, feed.baseURL);
  if (!relative) return refuse();
  return joinPath({feed.folder, *relative});
}

ManifestTrustOutcome runLocalManifestTrust(const LocalFeed& feed, std::string_view url,
                                           std::span<const FeedPublicKey> keys, const ManifestLineHook& onLine) {
  ManifestTrustOutcome outcome{std::unexpected(Error{}), std::nullopt};
  Result<std::string> path = localPathOf(feed, url);
  if (!path) {
    outcome.received = std::unexpected(path.error());
    return outcome;
  }
  std::string text;
  ManifestHasher hasher;
  Result<std::uint64_t> size = readPieces(*path, [&](std::string_view piece) {
    text += piece;
    hasher.update(piece);
  });
  if (!size) {
    outcome.received = std::unexpected(size.error());
    return outcome;
  }
  outcome.received = ReceivedManifest{parseManifest(text, onLine), *size, hasher.finish()};
  if (keys.empty()) return outcome;
  std::string minisig;
  Result<std::uint64_t> signatureSize = readPieces(*path + ".minisig", [&](std::string_view piece) {
    if (minisig.size() <= maxSignatureFileBytes) minisig += piece;
  });
  if (!signatureSize) {
    outcome.signature = signatureFailure("missing (" + signatureSize.error().message + ")");
  } else if (*signatureSize > maxSignatureFileBytes) {
    outcome.signature = signatureFailure("malformed (larger than 64 KiB)");
  } else {
    outcome.signature =
        verifyManifestSignature({outcome.received->digest, manifestFileName(url)}, minisig, keys, std::nullopt);
  }
  return outcome;
}

Result<DownloadedFile> copyLocalFile(const LocalFeed& feed, std::string_view url, std::string_view dest,
                                     std::optional<std::uint64_t> size) {
  Result<std::string> path = localPathOf(feed, url);
  if (!path) return std::unexpected(path.error());
  if (size) {
    Result<FileHandle> source = openRegularFile(*path);
    if (!source) return std::unexpected(source.error());
    Result<std::uint64_t> length = fileSize(*source);
    if (!length) return std::unexpected(length.error());
    if (*length > *size) {
      return fail("download failed: " + quotedText(url) + " is longer than the manifest's " + std::to_string(*size) +
                  " bytes");
    }
  }
  Result<FileHandle> out = createFresh(dest, O_WRONLY, 0666);
  if (!out) return std::unexpected(out.error());
  Sha256 hash;
  std::optional<Error> failure;
  Result<std::uint64_t> copied = readPieces(*path, [&](std::string_view piece) {
    hash.update(piece);
    if (failure) return;
    if (Result<void> written = writeAll(*out, piece); !written) failure = written.error();
  });
  if (!copied) return std::unexpected(copied.error());
  if (failure) return std::unexpected(*failure);
  if (Result<void> closed = closeFile(*out); !closed) return std::unexpected(closed.error());
  if (size && *copied != *size) {
    return *copied > *size ? fail("download failed: " + quotedText(url) + " is longer than the manifest's " +
                                  std::to_string(*size) + " bytes")
                           : fail(std::string(unexpectedEof));
  }
  return DownloadedFile{static_cast<std::int64_t>(*copied), "", toHex(hash.finish())};
}

}  // namespace virelune
