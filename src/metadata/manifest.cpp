#include "metadata/manifest.h"

namespace virelune {

Result<manifest> parseManifest(std::string_view) { return manifest{}; }

Result<std::string> downloadString(std::string_view url) {
  return fail("Get \"" + std::string(url) + "\": not implemented yet");
}

Result<manifest> fetchManifest(std::string_view url) {
  auto text = downloadString(url);
  if (!text) return std::unexpected(text.error());
  return parseManifest(*text);
}

}  // namespace virelune
