#pragma once
// The patch manifest: the version and download URL the server offers for each
// component, one "type|version|url" entry a line.

#include <string>
#include <string_view>

#include "base/error.h"

namespace virelune {

struct manifest {
  std::string setupVersion;
  std::string setupURL;
  std::string setupVersionWin;
  std::string setupURLWin;
  std::string setupVersionMac;
  std::string setupURLMac;
  std::string audioVersion;
  std::string gameVersion;
  std::string audioURL;
  std::string gameURL;

  bool operator==(const manifest&) const = default;
};

// Parses manifest text. Blank lines, comments (first character "#" after
// trimming), lines of fewer than three "|" pieces and unknown types are
// skipped; the only failure is a line too long for the line reader.
Result<manifest> parseManifest(std::string_view text);

// Downloads the body of `url` whole. A status of 400 or more fails with
// "manifest request failed: <status text>".
Result<std::string> downloadString(std::string_view url);

// downloadString, then parseManifest.
Result<manifest> fetchManifest(std::string_view url);

}  // namespace virelune
