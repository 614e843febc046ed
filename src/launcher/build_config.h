#pragma once
// Facts fixed when the launcher is built.

#include <string_view>
#include <vector>

namespace virelune {

// The HTTPS URL of the patch manifest. Set at build time only (the CMake cache
// string VIRELUNE_MANIFEST_URL), so nothing at run time can point the launcher
// at another server.
std::string_view manifestURL();

// The publisher's minisign public keys (each the base64 line of a
// "minisign.pub"), from the CMake cache string VIRELUNE_FEED_PUBLIC_KEYS,
// which the configuration checks. None: the launcher takes unsigned feeds.
std::vector<std::string_view> feedPublicKeys();

}  // namespace virelune
