#pragma once
// Facts fixed when the launcher is built.

#include <string_view>
#include <vector>

#include "base/error.h"
#include "metadata/manifest_signature.h"

namespace virelune {

// The HTTPS URL of the patch manifest. Set at build time only (the CMake cache
// string VIRELUNE_MANIFEST_URL), so nothing at run time can point the launcher
// at another server.
std::string_view manifestURL();

// The publisher's minisign public keys, from the CMake cache string
// VIRELUNE_FEED_PUBLIC_KEYS (each the base64 line of a "minisign.pub"), read.
// None: the launcher takes unsigned feeds. The configuration refuses a key
// that is not a minisign public key, so parsePublicKey's error here means a
// build made around that check.
Result<std::vector<FeedPublicKey>> builtInFeedKeys();

}  // namespace virelune
