#pragma once
// The patch manifest: the version and download URL the server offers for each
// component, one "type|version|url" entry a line. A fourth piece of the form
// "sha256:<64 hex digits>" pins the file at the URL to that hash; older
// launchers ignore it like any fourth piece.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "metadata/manifest_signature.h"
#include "transfer/https/https_client.h"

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

  // The SHA-256 pin of each pair's line: 64 lower-case hex digits, or empty
  // when the line that set the pair carries none (or one of another form).
  std::string setupPin;
  std::string setupPinWin;
  std::string setupPinMac;
  std::string audioPin;
  std::string gamePin;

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
  // The pin of the fourth piece, lower-cased; set for an entry that has one.
  std::string pin;
  // A fourth piece that looks like a pin but is not one (labelled sha256,
  // sha-256 or sha_256 in any case, or 64 hex digits alone), trimmed. Read
  // as no pin, like any other fourth piece, so the pair is taken unpinned.
  std::string_view malformedPin;
  // A "|" piece after the URL that is not a pin, ignored (a URL holding "|"
  // is cut there).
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

// The text of the manifest's detached signature, at `manifestURL` +
// ".minisig". Every failure reads "manifest signature: <cause>": a status of
// 400 or more is "missing (<status text>)", a request or body that fails
// gives the client's error as the cause.
Result<std::string> downloadManifestSignature(std::string_view manifestURL, const HttpsOptions& options = {});

// What a manifest is trusted by.
struct ManifestTrust {
  // The publisher's keys. None: the manifest is taken as served, unsigned.
  std::span<const FeedPublicKey> keys;
  // The file that keeps the newest accepted signature timestamp
  // (manifest-timestamp.txt); used only with keys.
  std::string_view timestampFile;
};

// downloadString, then parseManifest. With keys in `trust`, the detached
// signature at `url` + ".minisig" is fetched through the same client in
// between and must pass verifyManifestSignature against the manifest's
// bytes, its timestamp not older than the one `trust.timestampFile` holds.
// Every failure of that step reads "manifest signature: <cause>"; a status of
// 400 or more is "missing (<status text>)", and a request or body that fails
// gives the client's error as the cause. Once the signed manifest is parsed,
// its timestamp is written to `trust.timestampFile` when it is newer; a
// failed write is ignored (it only leaves the older floor in place).
Result<manifest> fetchManifest(std::string_view url, const ManifestTrust& trust = {});

}  // namespace virelune
