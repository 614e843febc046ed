#pragma once
// The rules that decide what an archive's entries become on the disk, before
// anything is written: where each entry lands, which entries are links and
// where those links lead, which files are programs, and which entries are
// AppleDouble companions that are no files of the game. They touch no file:
// unzip applies them, and the publisher's tools call the same functions, so
// that what a publisher is told is what a player's launcher does.
//
// Links are judged against a model of the archive's own tree: a target is
// walked component by component from the link's folder, the archive's links
// substituted on the way (at most maxLinkHops of them, as the systems count),
// ".." going up one folder. A name the archive does not hold as a link is
// taken as a folder; what already stands on the disk is not known here, nor
// which names a file system folds into one (macOS's default one folds case):
// the updaters judge the links again on the disk once they are made
// (updaters/disk_links.h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace virelune {

// The longest link target macOS stores (its path limit less the NUL).
inline constexpr std::size_t maxLinkTarget = 1023;
// How many links one lookup may pass through before the system gives up
// (macOS's MAXSYMLINKS; Linux allows 40).
inline constexpr int maxLinkHops = 32;
// The first bytes of every AppleDouble file.
inline constexpr std::string_view appleDoubleMagic{"\x00\x05\x16\x07", 4};

enum class EntryKind { file, folder, link };

// What an entry is, from the folder mark (entryInfo's) and the Unix mode
// that hosts 3 and 19 record (0 for other hosts): a folder when marked as
// one (a name ending in "/" stays a folder whatever its mode), a link when
// the mode's file type is 0120000, a file otherwise.
EntryKind entryKind(bool folder, std::uint32_t unixMode);

// The mode a file entry is created with, before the file-creation mask:
// 0777 when the recorded Unix mode has any execute bit (a program), 0666
// otherwise. Setuid, setgid and sticky bits are never given.
std::uint32_t creationMode(std::uint32_t unixMode);

// Whether a file entry that lands at `path` (its place, or a path that ends
// with it) and whose data begins with `head` is an AppleDouble companion:
// the last component begins with "._" and the data with appleDoubleMagic.
// It holds extended attributes of another file, and extraction skips it.
// `head` may be all of the data or just its start.
bool isAppleDouble(std::string_view path, std::string_view head);

// Where an entry stored as `name` lands, relative to the destination:
// cleaned lexically ("a/../b" is "b", a rooted "/x" is "x", an empty name
// the destination itself, "."), or the refusal
// "zip contains invalid path: <name>" when a ".." remains anywhere, even
// inside a component.
Result<std::string> entryPath(std::string_view name);

// The refusal of an entry's name: "zip contains invalid path: <name>", as
// stored.
Error invalidPath(std::string_view name);

// The refusal of a link entry: "zip contains invalid link: <name> -> <target>",
// both as stored (the console escapes outside text when it shows an error).
Error invalidLink(std::string_view name, std::string_view target);

// One entry as the archive describes it, in central-directory order.
struct ArchiveEntry {
  std::string name;  // as stored
  EntryKind kind = EntryKind::file;
  std::string target;  // a link's data: its target, byte for byte
};

// A link to make: its place relative to the destination, its target, and
// the stored name for messages.
struct PlannedLink {
  std::string path;
  std::string target;
  std::string name;
};

struct ExtractionPlan {
  // The file entries to write, by index into the entries, in archive order.
  std::vector<std::size_t> files;
  // The links to make once every file is written and verified, in archive
  // order, one per place (a later link entry for a place replaces an
  // earlier one, as a later file does).
  std::vector<PlannedLink> links;
  // The refusal of the first entry whose name holds "..": the extraction
  // writes the files before it, then fails with this and makes no link.
  // Only the entries before it are planned.
  std::optional<Error> stopsAt;
};

// Plans the extraction of `entries`, or refuses the archive before anything
// is written:
// - "zip contains invalid path: <name>" for the first entry (in archive
//   order) whose place lies below a link's place (a file, folder or link
//   written through the link), or that gives a link's place a second kind
//   (a link and a file, a link and a folder: the later entry is named); a
//   link in place of the destination itself is refused the same way;
// - "zip contains invalid link: <name> -> <target>" for the first link whose
//   target is empty, absolute (begins with "/"), longer than maxLinkTarget
//   bytes or holds a NUL byte, or that, resolved in the archive's tree,
//   passes above the destination, lands on the destination itself, or
//   passes through more than maxLinkHops links (a loop among them).
Result<ExtractionPlan> planExtraction(std::span<const ArchiveEntry> entries);

// Refuses, as "zip contains invalid link: <name> -> <target>", the first of
// `links` (a plan's links, which passed planExtraction) that lies below
// `folder` (a place relative to the destination, as entryPath gives it) and
// whose target, resolved as planExtraction resolves it, passes above
// `folder` or lands on it. Links outside `folder` are not looked at. The
// setup update keeps only the bundle and moves it elsewhere: a link that
// leaves the bundle would then lead somewhere else.
Result<void> checkLinksConfined(std::span<const PlannedLink> links, std::string_view folder);

}  // namespace virelune
