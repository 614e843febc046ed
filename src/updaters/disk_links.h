#pragma once
// Links judged on the disk, once an archive is unpacked.
//
// The archive's plan (archive_plan.h) judges links by their names, byte for
// byte. A file system may take two names for one entry: macOS's default one
// folds case, so "Virelune.app" and "virelune.app" are one folder there, and
// a target that names a link in another case passes through that link. What
// the plan took for two places, or for a plain folder, the disk makes one
// place, or a link. Rather than guess a file system's folding rules, these
// checks ask the disk itself.
//
// A link's target is walked component by component from the link's folder,
// as the system resolves it: each step is looked at with lstat, a link met
// on the way is replaced by its own target (at most maxLinkHops links in all,
// the judged one included), ".." leaves the folder. Where the walk stands is
// the chain of folders entered from the root, each known by its device and
// inode, so that whatever names the file system takes for one folder, it is
// one folder. A link leaves the root when its walk climbs above the root,
// lands on the root itself, takes an absolute turn, or passes through too
// many links. A name that is not there ends the walk inside: a dangling link
// is no way out.

#include <span>
#include <string_view>

#include "base/error.h"
#include "transfer/zip/archive_plan.h"

namespace virelune {

// Refuses, as "zip contains invalid link: <name> -> <target>", the first link
// that stands below `root` on the disk (walked in ascending byte order
// without following links) and leads out of `root`. `destination` is the
// folder the archive was unpacked into and `links` the links its plan made
// there: a link on the disk that is one of them (the same entry, by device
// and inode) is named as the archive stores it; any other is named by its
// path below `destination`. The setup update keeps only the bundle, and it
// moves: a link of it that leads out of it would lead elsewhere once the
// bundle stands at the installed name. A failure to read the tree or to look
// at a step is passed up as the file system's error.
Result<void> checkTreeLinksOnDisk(std::string_view root, std::string_view destination,
                                  std::span<const PlannedLink> links);

// Refuses, as "zip contains invalid link: <name> -> <target>", the first of
// `links` (the plan's links, made below `destination`) that leads out of
// `destination` on the disk, or that was made outside it (its folder's path
// passes through a link that leads out). A link not found where its path
// leads is passed over. Links already in `destination` before the extraction
// count on the way like any other.
Result<void> checkPlannedLinksOnDisk(std::string_view destination, std::span<const PlannedLink> links);

}  // namespace virelune
