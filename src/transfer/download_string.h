#pragma once
// Small bodies fetched into memory: the manifest and its signature. A
// component goes to a file instead (download_file.h).

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "transfer/https/https_client.h"

namespace virelune {

// The response for the manifest at `url`, once it is one whose body is the
// manifest: a status of 400 or more fails with "manifest request failed:
// <status text>", and a request without a response with the client's error.
// Every status below 400 counts.
Result<HttpsResponse> requestManifestBody(std::string_view url, const HttpsOptions& options = {});

// The size of the pieces a small body is read in: a manifest is a few lines,
// and a larger body grows a piece at a time.
inline constexpr std::size_t smallBodyReadSize = 32768;

// requestManifestBody, then the whole body, with no size limit.
Result<std::string> downloadString(std::string_view url, const HttpsOptions& options = {});

// The body of `response` up to `limit` bytes; the rest, if any, is never
// read, so a body too large shows as one of exactly `limit` bytes whatever
// it would decode to. A failed read gives the client's error.
Result<std::string> readBodyUpTo(HttpsResponse& response, std::size_t limit);

}  // namespace virelune
