#pragma once
// What a ZIP component's new copy holds, entry by entry, for an update that
// fetches only the entries that changed: the list of the archive's entries
// as they land below the component's root, taken from the archive's
// published index (checked against its central directory) or from the
// central directory alone, and the plan that tells which files the installed
// copy can give and which must come from the archive.
//
// The list judges the archive the way a full install would: the names and
// links pass the extraction's own rules (archive_plan.h), whose refusals are
// the archive's errors. What would install differently from a full install
// (names a file system may fold into one, AppleDouble companions, audio
// entries outside the audio folder, a bundle not at the archive's top) is a
// misfit (ErrorKind::misfit): the update takes the whole archive instead.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "metadata/archive_index.h"
#include "transfer/zip/archive_plan.h"
#include "transfer/zip/zip_reader.h"

namespace virelune {

// Which part of the archive a component keeps, and relative to what.
struct ComponentTree {
  enum Kind {
    // The setup archive: only the bundle folder at the archive's top, its
    // paths relative to the bundle.
    bundle,
    // The audio archive: every entry, below "Audio/", its paths relative
    // to the game root.
    audio,
  };
  Kind kind;
  std::string bundleName = {};  // bundle: the folder's name ("Virelune.app")
};

// The folder every audio entry must lie in.
inline constexpr std::string_view audioFolder = "Audio";

// One entry of the component's new copy.
struct ListedEntry {
  // What it is; its path is its place below the component's root, cleaned.
  // A link's target is empty until it is read from the archive (a list from
  // the central directory alone learns it from the link's data).
  IndexEntry entry;
  std::uint64_t record = 0;  // its record in the central directory
};

struct EntryList {
  // One per place, the last of the archive's entries for it (as a later
  // entry replaces an earlier one when the archive is unpacked), in the
  // archive's order. A folder entry at a place that also holds a file or a
  // link gives way to it.
  std::vector<ListedEntry> entries;
  // Every entry of the archive, kept or not, in central-directory order, as
  // the extraction's rules judge it.
  std::vector<ArchiveEntry> archive;
  // SHA-256s come from an index; without one, sizes and CRC-32s stand in.
  bool hashed = false;
  // Whether every link's target is known (from an index, or once read).
  bool targetsKnown = false;
};

// The list from the archive's index `index`, checked against the central
// directory of `zip` (an archive image whose entries need not be there yet):
// the same number of entries in the same order, each with the same name,
// kind (entryKind), mode (indexedMode), size and CRC-32, and each link's
// target of the recorded size and CRC-32. Any difference is the misfit
// "central directory does not match the index". The list's rules are then
// applied (see checkEntryRules, and makeDirectoryList's misfits).
Result<EntryList> makeIndexedList(const ZipArchive& zip, const ArchiveIndex& index, const ComponentTree& tree);

// The list from the central directory of `zip` alone: its sizes and CRC-32s
// stand in for hashes, and its links' targets are read later from their
// data (readLinkTargets), so every link entry is fetched. The misfits, each
// naming what it met:
// - "names differ only in case: <a> and <b>" (ASCII letters, after cleaning,
//   folders on the way included);
// - "AppleDouble entry: <name>" (a kept entry whose last component begins
//   with "._": whether it is one depends on its data);
// - audio: "entry outside Audio/: <name>";
// - bundle: "bundle not at the archive's top" (no "<bundleName>/" there, or
//   another folder of that name elsewhere that the bundle search could take).
// A name the extraction refuses is the archive's error
// ("zip contains invalid path: <name>").
Result<EntryList> makeDirectoryList(const ZipArchive& zip, const ComponentTree& tree);

// Applies the extraction's rules to the archive's entries (planExtraction:
// its refusals, a refused name included) and, for the bundle, requires every
// link in it to stay in it (checkLinksConfined). The links' targets must be
// known.
Result<void> checkEntryRules(const EntryList& list, const ComponentTree& tree);

// Reads the target of every link entry of the list from `zip`, an image that
// holds those entries, and then applies checkEntryRules. A link whose data
// cannot be read from the image (not fetched, damaged) is the misfit
// "link <path> not readable from the archive: <reason>"; a disk error is
// passed up as it is.
Result<void> readLinkTargets(EntryList& list, ZipArchive& zip, const ComponentTree& tree);

// Which of the list's entries an update takes from where.
struct EntryPlan {
  // Files the installed copy holds as the list has them (same path, size and
  // SHA-256, or CRC-32 for a list without hashes): indexes into
  // list.entries.
  std::vector<std::size_t> reused;
  // Everything else the list holds (files, links, folders), made from the
  // list and the archive: indexes into list.entries.
  std::vector<std::size_t> made;
  // The central-directory records whose bytes must be fetched, ascending:
  // the made files', and every link's while the targets are not known.
  std::vector<std::uint64_t> records;
};

// The plan of an update against `kept`, the installed copy's kept index
// (paths relative to the installed root).
EntryPlan planEntries(const EntryList& list, const ArchiveIndex& kept);

// The plan of a repair: the entries at `damaged` (paths relative to the
// root, as the start-up check gives them) are made again, nothing is reused.
// A damaged path the list does not hold is the misfit
// "<path> is not in the archive".
Result<EntryPlan> planRepair(const EntryList& list, std::span<const std::string> damaged);

}  // namespace virelune
