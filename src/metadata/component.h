#pragma once
// The game's three components as values: what the manifest offers for each,
// taken from the manifest record in one place, so that the update run and
// the feed check walk the same list and nothing else asks which entry type
// stands for which component.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "metadata/manifest.h"
#include "metadata/version_record.h"

namespace virelune {

// How a component is installed: which updater takes it.
enum class ComponentKind {
  setup,  // the application bundle, from a ZIP archive (the setup update)
  audio,  // the audio folder, from a ZIP archive (the audio update)
  game,   // the data archive, a single file (the game archive update)
};

// What each kind is, one row a kind in the order a run installs them: the
// one place that says which record field, console line and words belong to
// a kind. Code asks a row, never the kind itself (the launcher's installers,
// which cannot live at this level, are the one other table, and it is
// indexed like this one).
struct ComponentKindRow {
  ComponentKind kind;
  std::string_view name;            // as the version record keys it: "setup", "audio", "game"
  std::string versions::*recorded;  // the record's field for it
  std::string_view updateLine;      // the console line its update begins with
  std::string_view repairLine;      // the console line its repair begins with
  std::string_view installs;        // what it puts on the disk, in words
  // Installed into the bundle: it needs one in place, and a setup update
  // leaves the new bundle without it.
  bool insideBundle;
  // May come as a patch of the installed copy (a game_patch line).
  bool patchable;
  // Comes as a ZIP archive that is unpacked (the data archive is one file).
  bool unpacked;
};

inline constexpr std::array<ComponentKindRow, 3> componentKinds = {{
    {ComponentKind::setup, "setup", &versions::setup, "Updating setup...\n", "Repairing setup...\n",
     "application bundle", false, false, true},
    {ComponentKind::audio, "audio", &versions::audio, "Updating audio...\n", "Repairing audio...\n", "audio folder",
     true, false, true},
    {ComponentKind::game, "game", &versions::game, "Updating game archive...\n", "Repairing game archive...\n",
     "data archive", true, true, false},
}};

// The row of `kind`.
constexpr const ComponentKindRow& kindRow(ComponentKind kind) { return componentKinds[static_cast<std::size_t>(kind)]; }

struct component {
  ComponentKind kind = ComponentKind::setup;
  std::string_view name;       // "setup", "audio" or "game", as the version record keys it
  std::string_view entryType;  // the pair it comes from: "setup_mac" or "setup", "audio", "game"
  std::string version;         // as the manifest has it
  std::string url;
  std::string pin;                    // the pair's SHA-256 pin (EntryPieces::pin), empty when none
  std::optional<std::uint64_t> size;  // the pair's length (EntryPieces::size), none when none
  bool malformedSize = false;         // the pair's "size:" piece is no length
  // The SHA-256 of the archive's index (indexPinOf), empty when the line
  // pins none.
  std::string indexPin;
};

// The setup archive for this platform: the macOS pair whenever its URL is
// not blank (even with a blank version), otherwise the generic pair. Both
// texts are taken as they stand.
component pickSetup(const manifest& m);

// The components in the order a run installs them: setup (as pickSetup
// chooses), audio, game.
std::array<component, 3> componentsOf(const manifest& m);

// Whether `c` is to be installed over `installed`, the version recorded for
// it: its version is one to install (shouldUpdate) and it has a URL. An
// entry with a version but no URL is never acted on.
bool isDue(const component& c, std::string_view installed);

// A signed manifest pins every download, so that the signature covers the
// bytes installed and not only the URLs they come from: fails with
// "<entry type>: no sha256 pin in the signed manifest" when `c` has none, and
// with "<entry type>: a malformed size in the signed manifest" when its
// "size:" piece is no length (a length the publisher meant and got wrong is
// no bound, and a signed line is taken only as it was meant).
Result<void> requirePin(const component& c);

// The patch the manifest offers from `installed`, the recorded version of
// the data archive, to its game version: the game_patch line whose from
// version is `installed` and whose version is the game line's, both
// compared byte for byte once trimmed. None for a blank `installed`. In a
// signed feed (`signedFeed`) only a pinned patch counts, and one whose size
// is well formed: the signature covers the bytes of what is fetched, never a
// URL alone.
const GamePatch* patchFor(const manifest& m, std::string_view installed, bool signedFeed);

// The field of `record` that holds the version of `kind`.
std::string& recordedVersion(versions& record, ComponentKind kind);
const std::string& recordedVersion(const versions& record, ComponentKind kind);

}  // namespace virelune
