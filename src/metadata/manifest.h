#pragma once
// The patch manifest: the version and download URL the server offers for each
// component, one "type|version|url" entry a line.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "transfer/https_client.h"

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

// What the parser made of one line, as it made it. The launcher asks for none
// of this; the publisher's feed check shows it, so that what a publisher is
// told about a line is what the launcher does with it.
struct ManifestLine {
  enum class Use {
    blank,         // empty after trimming: skipped
    comment,       // "#" first after trimming: skipped
    tooFewFields,  // fewer than three "|" pieces: skipped
    unknownType,   // a type that names no pair of fields: skipped
    entry,         // set the version and URL of its type's pair
  };
  std::size_t number = 0;  // counted from 1
  std::string_view text;   // as read, without its line end
  Use use = Use::blank;
  std::string type;          // trimmed and lower-cased; set for unknownType and entry
  std::string_view version;  // trimmed, as stored; set for entry
  std::string_view url;      // likewise
  // The version or the URL as written had white space around it, which the
  // stored value lost.
  bool spacedValues = false;
  // A fourth "|" piece or more, ignored (a URL holding "|" is cut there).
  bool extraFields = false;
  // The line of the earlier entry whose pair this one replaces ("game" and
  // "archive" share one), 0 when none did.
  std::size_t replaces = 0;
};
using ManifestLineHook = std::function<void(const ManifestLine&)>;

// Parses manifest text. Blank lines, comments (first character "#" after
// trimming), lines of fewer than three "|" pieces and unknown types are
// skipped; the only failure is a line too long for the line reader. When
// given, `onLine` hears about every line read, in order, before the next one
// is read (so not about the over-long line).
Result<manifest> parseManifest(std::string_view text, const ManifestLineHook& onLine = {});

// Downloads the body of `url` whole. A status of 400 or more fails with
// "manifest request failed: <status text>".
// `options` are the client's; the launcher passes none.
Result<std::string> downloadString(std::string_view url, const HttpsOptions& options = {});

// downloadString, then parseManifest.
Result<manifest> fetchManifest(std::string_view url);

}  // namespace virelune
