#include "transfer/download_string.h"

#include <limits>
#include <span>

namespace virelune {

Result<HttpsResponse> requestManifestBody(std::string_view url, const HttpsOptions& options) {
  Result<HttpsResponse> response = httpsGet(url, options);
  if (!response) return std::unexpected(response.error());
  if (response->status >= 400) return fail("manifest request failed: " + response->statusText);
  return response;
}

Result<std::string> downloadString(std::string_view url, const HttpsOptions& options) {
  Result<HttpsResponse> response = requestManifestBody(url, options);
  if (!response) return std::unexpected(response.error());
  return readBodyUpTo(*response, std::numeric_limits<std::size_t>::max());
}

Result<std::string> readBodyUpTo(HttpsResponse& response, std::size_t limit) {
  std::string body;
  while (body.size() < limit) {
    const std::size_t filled = body.size();
    const std::size_t room = std::min(smallBodyReadSize, limit - filled);
    body.resize(filled + room);
    const BodyRead read = readBody(response, std::span<char>(body).subspan(filled, room));
    body.resize(filled + read.count);
    if (read.outcome == BodyRead::Outcome::failed) return std::unexpected(read.error);
    if (read.outcome == BodyRead::Outcome::end) break;
  }
  return body;
}

}  // namespace virelune
