#include "transfer/index_fetch.h"

#include <string>

#include "base/text.h"
#include "transfer/download_string.h"
#include "transfer/sha256.h"

namespace virelune {

Result<std::string> fetchIndexText(std::string_view archiveUrl, const HttpsOptions& options) {
  const std::string url = std::string(archiveUrl) + std::string(indexSuffix);
  const auto misfit = [&](std::string what) {
    return fail("index of " + quotedText(archiveUrl) + " " + what, ErrorKind::misfit);
  };
  Result<HttpsResponse> response = httpsGet(url, options);
  if (!response) return std::unexpected(response.error());
  if (response->status >= 400) return misfit("not available: " + response->statusText);
  const std::string tooLarge = "is larger than " + std::to_string(maxIndexBytes / (1024 * 1024)) + " MiB";
  if (response->contentLength > static_cast<std::int64_t>(maxIndexBytes)) return misfit(tooLarge);
  // One byte more than the limit tells a body over it from one of exactly it.
  Result<std::string> text = readBodyUpTo(*response, maxIndexBytes + 1);
  if (!text) return std::unexpected(text.error());
  if (text->size() > maxIndexBytes) return misfit(tooLarge);
  return text;
}

Result<ArchiveIndex> fetchIndex(std::string_view archiveUrl, std::string_view pin, const HttpsOptions& options) {
  const std::string url = std::string(archiveUrl) + std::string(indexSuffix);
  Result<std::string> text = fetchIndexText(archiveUrl, options);
  if (!text) return std::unexpected(text.error());
  Sha256 hash;
  hash.update(*text);
  if (!sameDigest(pin, hash.finish())) {
    return fail("sha256 of " + quotedText(url) + " does not match the manifest", ErrorKind::misfit);
  }
  Result<ArchiveIndex> index = parseIndex(*text);
  if (!index) return fail(index.error().message, ErrorKind::misfit);
  return index;
}

}  // namespace virelune
