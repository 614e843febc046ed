#pragma once
// What the feed check found: the manifest as the launcher reads it, and for
// each component what a launcher run would make of it. Plain data; the text
// and JSON forms are written from it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "metadata/component.h"

namespace virelune {

// Ordered by weight: a check's verdict is the heaviest of its findings.
enum class Verdict {
  ok,    // a launcher run installs it as meant
  warn,  // a run succeeds, but the result is likely not what was meant
  fail,  // a run fails, or installs something that cannot work
};

std::string_view verdictName(Verdict verdict);  // "OK", "WARN", "FAIL"

struct Finding {
  Verdict verdict = Verdict::warn;
  // Plain words around text from the feed taken as it came (manifest lines,
  // entry names, error texts), like every field of the report; each form of
  // the report makes it safe to show in its own way.
  std::string message;
  std::size_t line = 0;  // the manifest line it is about, 0 for none
};

// One checked thing: the manifest itself, or one component.
struct CheckedItem {
  std::string name;             // "manifest", "setup", "audio", "game"
  bool checked = false;         // downloaded (or tried); false when there was nothing to do
  std::int64_t size = -1;       // bytes received, -1 when nothing was
  double seconds = 0;           // how long its check took
  std::string contentEncoding;  // as the server marked the body, "" when unmarked
  std::vector<Finding> findings;

  Verdict verdict() const;
};

// What a ZIP archive holds that the extraction treats specially. A Unix or
// macOS host records each entry's mode: a link becomes a link, a file with
// an execute bit a program. An AppleDouble companion (a "._" name whose data
// begins with the magic 00 05 16 07) is metadata, and nothing is written
// for it.
struct ArchiveEntryCounts {
  std::size_t links = 0;
  std::size_t programs = 0;
  std::size_t appleDouble = 0;
};

// A component as the launcher reads it from the manifest.
struct ComponentCheck {
  ComponentKind kind = ComponentKind::setup;
  CheckedItem item;
  std::string entryType;  // the manifest type that set it ("setup_mac", "archive", ...), "" when none
  std::size_t line = 0;   // the manifest line that set it, 0 when none
  std::string version;
  std::string url;
  bool offered = false;  // a launcher run would install it on a fresh machine
  // Setup only: where the bundle was found, relative to the archive's top,
  // and whether a "__MACOSX" shadow of it was passed over.
  std::string bundle;
  bool shadowSkipped = false;
  // Setup and audio: what the archive holds, when its directory was read.
  std::optional<ArchiveEntryCounts> entries;
  // The SHA-256 pin of the line that set it (lower-case hex), "" when none.
  std::string pin;
  // The length of the line that set it, none when none (or malformed).
  std::optional<std::uint64_t> size;
  // The line's "size:" piece is no length.
  bool malformedSize = false;
  // A patch of the data archive only (a "game_patch" line): the version it
  // applies to; `version` is the one it makes.
  std::string from;
  // The SHA-256 of the whole download, "" when none was received whole.
  std::string sha256;
  // The pin against the download: OK when they match, FAIL when they do not
  // or when a signed feed has no pin, WARN when an unsigned one has none.
  // Kept apart from the findings about the file itself, and unset for a
  // component that was not downloaded whole.
  std::optional<Finding> pinCheck;
  // The line's "index:" pin (lower-case hex), "" when none.
  std::string indexPin;
  // The archive's index, fetched beside it and held against it: OK when it
  // matches the archive entry for entry, FAIL when it is missing, does not
  // match its pin, does not parse or differs from the archive, WARN for a
  // pinned ZIP line without one. Unset when there was nothing to judge.
  std::optional<Finding> indexCheck;

  // The heaviest of the item's verdict, the pin's and the index's.
  Verdict verdict() const;
};

// The manifest's signature, as a launcher built with `keys` would check it.
struct SignatureCheck {
  // Whether keys were built in or given: then the feed counts as signed and
  // its signature is fetched and checked.
  bool required = false;
  bool verified = false;
  // From the accepted signature: the key id as minisign prints it, the
  // trusted comment and its timestamp.
  std::string keyId;
  std::string trustedComment;
  std::uint64_t timestamp = 0;
};

struct FeedReport {
  std::string manifestURL;
  CheckedItem manifest;
  // A failed signature is a FAIL finding of `manifest`.
  SignatureCheck signature;
  // The setup pair the launcher uses: "setup_mac" or "setup".
  std::string setupPair;
  std::vector<ComponentCheck> components;  // setup, audio, game, once the manifest is read
  // Each game_patch line kept (one per from version), in from-version order.
  std::vector<ComponentCheck> patches;
  bool interrupted = false;

  // The heaviest verdict of all, FAIL when interrupted.
  Verdict verdict() const;
};

// How many of the report's items (the manifest, each component and each
// patch) came out
// with each verdict.
struct VerdictCounts {
  int fail = 0;
  int warn = 0;
  int ok = 0;
};
VerdictCounts countVerdicts(const FeedReport& report);

}  // namespace virelune
