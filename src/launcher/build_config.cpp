#include "launcher/build_config.h"

#ifndef VIRELUNE_MANIFEST_URL
#error "VIRELUNE_MANIFEST_URL must be defined by the build"
#endif

// A launcher whose key is made while it is built (the end-to-end tests')
// gets it from a header written at that time.
#ifdef VIRELUNE_FEED_PUBLIC_KEYS_HEADER
#include VIRELUNE_FEED_PUBLIC_KEYS_HEADER
#endif

#ifndef VIRELUNE_FEED_PUBLIC_KEYS
#error "VIRELUNE_FEED_PUBLIC_KEYS must be defined by the build"
#endif

namespace virelune {

std::string_view manifestURL() { return VIRELUNE_MANIFEST_URL; }

Result<std::vector<FeedPublicKey>> builtInFeedKeys() {
  // The build joins the keys with blanks: none of base64's characters.
  std::vector<FeedPublicKey> keys;
  std::string_view rest = VIRELUNE_FEED_PUBLIC_KEYS;
  while (!rest.empty()) {
    const std::size_t blank = rest.find(' ');
    if (blank != 0) {
      Result<FeedPublicKey> key = parsePublicKey(rest.substr(0, blank));
      if (!key) return std::unexpected(key.error());
      keys.push_back(*key);
    }
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  return keys;
}

}  // namespace virelune
