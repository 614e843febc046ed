#pragma once
// A feed checked from a folder before it is uploaded: every URL under the
// base URL the folder will be served at is read from the file at its path
// below the folder, instead of being fetched, with the same steps after it
// as for a served feed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "metadata/manifest.h"
#include "metadata/manifest_fetch.h"
#include "metadata/manifest_signature.h"
#include "transfer/download_file.h"

namespace virelune {

struct LocalFeed {
  std::string folder;   // what will be uploaded
  std::string baseURL;  // where it will be served; a URL under it maps to a path below `folder`
};

// The path of `url` below the folder that `baseURL` serves: what follows
// `baseURL`, when that is a clean relative path that stays inside (no "..",
// no leading "/", no query or fragment); none for any other URL. The feed
// check reads the feed's files there, and the release tool finds the
// previous release's files there.
std::optional<std::string> pathBelowBaseURL(std::string_view url, std::string_view baseURL);

// The file that stands for `url`: its path after `feed.baseURL` below
// `feed.folder`. A URL anywhere else, or a path that would climb out of the
// folder, fails with "<url>: not a file under <base URL>".
Result<std::string> localPathOf(const LocalFeed& feed, std::string_view url);

// runManifestTrust (without a floor) for the manifest that stands for `url`:
// read whole, parsed with `onLine`, hashed, and with `keys` its ".minisig"
// read beside it and verified. A missing signature reads "manifest
// signature: missing (<the file system's error>)".
ManifestTrustOutcome runLocalManifestTrust(const LocalFeed& feed, std::string_view url,
                                           std::span<const FeedPublicKey> keys, const ManifestLineHook& onLine);

// downloadToFile for the file that stands for `url` (a regular file, never
// waited for): copied to `dest` (created fresh) and hashed on the way; it tells no content encoding.
// With a `size` (the manifest's length) a longer file fails as a download
// does, before anything is copied (`download failed: "<url>" is longer than
// the manifest's <size> bytes`), and a shorter one as a cut transfer
// ("unexpected EOF").
Result<DownloadedFile> copyLocalFile(const LocalFeed& feed, std::string_view url, std::string_view dest,
                                     std::optional<std::uint64_t> size = std::nullopt);

}  // namespace virelune
