#pragma once
// The patch manifest: the version and download URL the server offers for each
// component, one "type|version|url" entry a line. A fourth piece of the form
// "sha256:<64 hex digits>" pins the file at the URL to that hash; older
// launchers ignore it like any fourth piece.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "metadata/manifest_signature.h"
#include "metadata/manifest_timestamp.h"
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
// Its views point into the line reader's buffer and stay valid only while
// the hook that is handed it runs.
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

// The hex digits of a piece "sha256:<64 hex digits>" (white space around it
// allowed), lower-cased, or empty for a piece of any other form.
std::string pinDigits(std::string_view piece);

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

// A manifest as it came in.
struct ReceivedManifest {
  // The record as parseManifest makes it from the body, or its line-too-long
  // error.
  Result<manifest> parsed;
  std::uint64_t size = 0;  // bytes of the body (after gzip decoding)
  ManifestDigest digest;   // the body's hashes, when they were asked for
};

// Downloads the manifest at `url` as downloadString does, and parses it
// while it streams in, as parseManifest would parse the whole body (with
// `onLine` likewise), so that memory stays bounded whatever the body's size.
// With `hashed` the body is hashed on the way for its signature. A line too
// long ends the parse, not the reading: the body is read to its end all the
// same, so a body that cannot be read fails with the client's read error,
// and its hashes cover all of it. Fails as downloadString does.
Result<ReceivedManifest> receiveManifest(std::string_view url, const HttpsOptions& options, bool hashed,
                                         const ManifestLineHook& onLine = {});

// The text of the manifest's detached signature, at `manifestURL` +
// ".minisig", at most maxSignatureFileBytes once decoded; the rest of a
// larger body is not read. Every failure reads "manifest signature:
// <cause>": a status of 400 or more is "missing (<status text>)", a larger
// body "malformed (larger than 64 KiB)", a request or body that fails gives
// the client's error as the cause.
Result<std::string> downloadManifestSignature(std::string_view manifestURL, const HttpsOptions& options = {});

// The last segment of `url`'s path (up to a query or a fragment), the name a
// signature's "file:" field must give: "patchmanifest.txt" for the
// launcher's manifest. Empty for a URL without a path.
std::string manifestFileName(std::string_view url);

// Fetches the signature of the manifest at `url` (downloadManifestSignature)
// and checks it with verifyManifestSignature against the manifest's
// `digest`, the name manifestFileName gives, `keys` and `floor`.
Result<AcceptedSignature> checkManifestSignature(std::string_view url, const ManifestDigest& digest,
                                                 std::span<const FeedPublicKey> keys,
                                                 const std::optional<ManifestFloor>& floor,
                                                 const HttpsOptions& options = {});

// What a manifest is trusted by.
struct ManifestTrust {
  // The publisher's keys. None: the manifest is taken as served, unsigned.
  std::span<const FeedPublicKey> keys;
  // The file that keeps the floor (manifest-timestamp.txt); used only with
  // keys.
  std::string_view timestampFile;
};

// receiveManifest, and with keys in `trust` the signature check in between:
// after the manifest, the floor is read from `trust.timestampFile` (one
// that cannot be read fails the fetch with "manifest signature: unreadable
// floor <path>"), then the signature is fetched through the same client and
// checked (checkManifestSignature). Every failure of that step reads
// "manifest signature: <cause>". A line too long fails only a manifest whose
// signature passed. Once the signed manifest is parsed, the floor is raised
// to its timestamp and hash when the timestamp is newer, or when the floor
// held no hash yet; a failed write is ignored (it only leaves the older floor
// in place). A floor that cannot be read is never written.
Result<manifest> fetchManifest(std::string_view url, const ManifestTrust& trust = {});

}  // namespace virelune
