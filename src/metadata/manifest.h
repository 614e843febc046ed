#pragma once
// The patch manifest: the version and download URL the server offers for each
// component, one "type|version|url" entry a line. A fourth piece of the form
// "sha256:<64 hex digits>" pins the file at the URL to that hash; older
// launchers ignore it like any fourth piece.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace virelune {

// What an entry's line carries after its URL, kept with the pair it set.
struct EntryPieces {
  // The SHA-256 pin of the fourth piece, "sha256:<64 hex digits>": the hex
  // digits lower-cased, or empty when the line carries none (or one of
  // another form).
  std::string pin;
  // Every piece after the URL, trimmed, in line order, the empty ones left
  // out: the pin's, and any further tagged ("<label>:<value>") pieces a
  // reader may look for.
  std::vector<std::string> tagged;
  // The length of the file at the URL, from a "size:<decimal bytes>" piece
  // anywhere after the URL; none when the line has none, or a malformed one
  // (then `malformedSize`).
  std::optional<std::uint64_t> size;
  // A "size:" piece that is no length: not a decimal number, with a sign, 2^63
  // or more, or two that disagree. An unsigned feed reads it as no size; a
  // signed feed refuses the line as it refuses one without a pin.
  bool malformedSize = false;

  bool operator==(const EntryPieces&) const = default;
};

// A "game_patch" line: the data archive of `version` as a binary delta of
// the installed archive of version `from` (a zstd frame made with
// --patch-from), at `url`.
struct GamePatch {
  std::string version;                // trimmed, as the game line's
  std::string url;                    // trimmed
  std::string from;                   // the "from:" piece's version, trimmed
  std::string pin;                    // the "sha256:" piece's pin (lower-case hex), empty when none
  std::size_t line = 0;               // the manifest line it comes from
  std::optional<std::uint64_t> size;  // the "size:" piece's length, as EntryPieces::size
  bool malformedSize = false;         // as EntryPieces::malformedSize

  bool operator==(const GamePatch&) const = default;
};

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

  // What the line that last set each pair carried after its URL, by the
  // pair's name (pairOfType): "setup", "setup_win", "setup_mac", "audio",
  // "game". A pair whose line carried nothing there has no entry.
  std::map<std::string, EntryPieces, std::less<>> pieces;

  // The "game_patch" lines, by their "from:" version: for one version the
  // last line wins. A line without a "from:" piece offers nothing and is
  // not here. Readers that know no patches skip these lines like any
  // unknown type.
  std::map<std::string, GamePatch, std::less<>> gamePatches;

  bool operator==(const manifest&) const = default;
};

// The label of a pin's piece, "sha256:<64 hex digits>"; the signature floor
// writes the hash it keeps the same way.
inline constexpr std::string_view pinLabel = "sha256:";

// The pair of fields an entry type sets: the type itself for "setup",
// "setup_win", "setup_mac", "audio" and "game", "game" for "archive" too
// (the two share one pair), empty for any other type.
std::string_view pairOfType(std::string_view type);

// What the line that last set `pair` carried after its URL; nothing when no
// line did.
const EntryPieces& piecesOf(const manifest& m, std::string_view pair);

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
    gamePatch,     // a "game_patch" line, kept by its "from:" version (`patchFrom`)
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
  // The "size:" piece's length, when the line has a well-formed one.
  std::optional<std::uint64_t> size;
  // A "size:" piece that is no length (EntryPieces::malformedSize), trimmed.
  std::string_view malformedSize;
  // The "index:" piece's pin (indexPinOf), lower-cased; set for an entry
  // that has one.
  std::string indexPin;
  // An "index:" piece that is not "index:" and 64 hex digits, trimmed: read
  // as no index pin.
  std::string_view malformedIndexPin;
  // A "|" piece after the URL that is not a pin, a size or an index pin,
  // ignored (a URL holding "|" is cut there).
  bool extraFields = false;
  // The line of the earlier entry whose pair this one replaces ("game" and
  // "archive" share one), or of the earlier patch from the same version, 0
  // when none did.
  std::size_t replaces = 0;
  // A gamePatch line's "from:" version, trimmed; empty when it has none,
  // and then it offers nothing.
  std::string_view patchFrom;
};
using ManifestLineHook = std::function<void(const ManifestLine&)>;

// The hex digits of a piece "sha256:<64 hex digits>" (white space around it
// allowed), lower-cased, or empty for a piece of any other form.
std::string pinDigits(std::string_view piece);

// The label of an archive index's pin, "index:<64 hex digits>": the SHA-256
// of the index served at "<archive URL>.index" (archive_index.h).
inline constexpr std::string_view indexPinLabel = "index:";

// The hex digits of the first piece "index:<64 hex digits>" among
// `pieces.tagged`, lower-cased, or empty when there is none of that form.
std::string indexPinOf(const EntryPieces& pieces);

// What a piece "size:<decimal bytes>" gives (white space around the digits
// allowed): whether `piece` is a size piece at all, and its length unless it
// is malformed (not a decimal number, a sign, 2^63 or more).
struct SizePiece {
  bool isSize = false;
  std::optional<std::uint64_t> bytes;  // set when isSize and well formed
};
SizePiece sizePiece(std::string_view piece);

// Parses manifest text. Blank lines, comments (first character "#" after
// trimming), lines of fewer than three "|" pieces and unknown types are
// skipped; the only failure is a line too long for the line reader. When
// given, `onLine` hears about every line read, in order, before the next one
// is read (so not about the over-long line).
Result<manifest> parseManifest(std::string_view text, const ManifestLineHook& onLine = {});

// The lines of a manifest, one a call: the next line, nullopt at the end, or
// the line reader's error.
using ManifestLineSource = std::function<Result<std::optional<std::string_view>>()>;

// parseManifest over the lines `next` gives, as they come, so that a body
// that streams in is parsed without being held whole. Fails with the first
// error `next` gives.
Result<manifest> parseManifestLines(const ManifestLineSource& next, const ManifestLineHook& onLine = {});

}  // namespace virelune
