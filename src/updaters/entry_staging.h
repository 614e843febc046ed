#pragma once
// Building a ZIP component's new copy entry by entry (entry_list.h): the
// files the installed copy already holds are cloned or copied from it, the
// others inflated from an image of the archive that holds their bytes, and
// the whole staged tree is verified against the list before it may take the
// installed copy's place. A repair writes the damaged entries of an
// installed copy in place the same way.
//
// Every folder made, file written and link made goes through the update's
// InstallTransaction, so the staged tree is flushed as an unpacked one is.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/cancel_flag.h"
#include "base/error.h"
#include "base/file_system.h"
#include "base/install_transaction.h"
#include "metadata/archive_index.h"
#include "transfer/zip/zip_reader.h"
#include "updaters/entry_list.h"

namespace virelune {

// Where the entries of an update come from.
struct EntrySources {
  // The archive image: a file of the archive's size that holds its tail and
  // the bytes of every record the plan asks for (other bytes may be zeros).
  std::string_view image;
  // The root of the copy whose files are reused (the installed bundle, or
  // the game root that holds the installed audio).
  std::string_view installed;
};

// Builds the list's tree in `staging` (emptied first, made with its parents
// when missing), which stands for the component's root: the plan's reused
// files cloned or copied from `sources.installed` (opened without following
// a link and without waiting, a regular file only, to a fresh name, their
// extended attributes and flags gone), its other files inflated from the
// image (created fresh), every file with 0777 or 0666 before the
// file-creation mask as the list records an execute bit or not (as a full
// install creates it), the
// folders of folder entries and of every entry's way, and the links last,
// with their targets from the list (read from the image first for a list
// without them, and the extraction's rules applied: readLinkTargets). The
// links are then judged on the disk as a full install judges them
// (disk_links.h).
//
// The staged tree is verified against the list before this returns: every
// file's size and SHA-256 (or CRC-32 for a list without hashes), taken as it
// is written or copied, or read once from a clone; every link's target; and
// nothing else in the tree. The misfits:
// - "<path> changed on the disk": a reused file that is missing, not a
//   regular file (a link, a FIFO, a folder) or not what the kept index says;
// - "sha256 of \"<path>\" does not match": an inflated file whose SHA-256 is
//   not the list's;
// - "<path> not readable from the archive: <reason>": an entry whose bytes
//   in the image are missing or damaged (a wrong CRC-32 among them);
// - "staged tree does not match the list: <path>": anything else in the
//   staged tree, or an entry missing from it.
// A failure of the disk is passed up as the file system's error; a refused
// archive as the extraction's error. Success means the staged tree is
// flushed (flushWithin) and returns its kept index: the list's entries in
// its order, paths relative to `staging`, each file's mode as staged.
// A raised `cancel` stops it with "interrupted".
Result<ArchiveIndex> stageEntries(EntryList& list, const EntryPlan& plan, const ComponentTree& tree,
                                  const EntrySources& sources, std::string_view staging, InstallTransaction& install,
                                  const CancelFlag* cancel = nullptr);

// Writes the plan's entries (planRepair's) again below `root`, the installed
// copy, in place: each file inflated from `image` to a fresh temporary name
// beside its path ("<path>.tmp", with more ".tmp" where the list holds that
// name), each link made there, and once every one of them is flushed, each
// renamed over whatever stands at its path (a folder there removed first).
// Folders on the way are looked at without following links: a link or
// anything else that is not a folder there is removed as one entry and a
// folder made in its place. Folder entries are made the same way. The misfits
// are stageEntries' for inflated files; a disk failure is the file system's
// error. What changed is left to the transaction's finish().
Result<void> repairEntries(EntryList& list, const EntryPlan& plan, const ComponentTree& tree, std::string_view image,
                           std::string_view root, InstallTransaction& install, const CancelFlag* cancel = nullptr);

// One file inflated from the archive: its handle (for the transaction) and
// what it holds.
struct InflatedFile {
  FileHandle file;
  std::string sha256;  // lower-case hex
};

// Inflates the list entry `listed` (a file) from `zip` into `dest`, created
// fresh with the list's mode, its size and CRC-32 checked as it is read and
// its SHA-256 as it is written; with a list `hashed`, a SHA-256 other than
// the list's is the misfit "sha256 of \"<path>\" does not match". The
// misfits and errors are stageEntries'.
Result<InflatedFile> inflateEntry(ZipArchive& zip, const ListedEntry& listed, bool hashed, std::string_view dest,
                                  const CancelFlag* cancel = nullptr);

}  // namespace virelune
