// Repairing an installed copy in place, entry by entry (entry_staging.h's
// repairEntries): only the damaged paths are written, each at a temporary
// name first and renamed over what stands, so that a power cut leaves at
// each path either what was there or the whole new entry.

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "updaters/entry_staging.h"

namespace virelune {
namespace {

std::string under(std::string_view root, std::string_view path) { return std::string(root) + "/" + std::string(path); }

// A folder at `path`, whatever stood there: a folder stays, anything else is
// removed as one entry first.
Result<void> makeFolder(std::string_view path, InstallTransaction& install) {
  Result<EntryStatus> status = entryStatus(path);
  if (status && status->type == EntryType::directory) return {};
  if (status) {
    if (auto removed = install.removeEntry(path); !removed) return removed;
  } else if (status.error().kind != ErrorKind::notFound) {
    return std::unexpected(status.error());
  }
  return install.makeDirs(path, 0755);
}

// Makes every folder on the way to `path` (below `root`) a folder, looking
// at each with lstat: what is not a folder there (a link, a file, a FIFO) is
// removed as one entry, never followed, and a folder made in its place.
// `ready` holds the folders already made sure of.
Result<void> clearWay(std::string_view root, std::string_view path, InstallTransaction& install,
                      std::set<std::string>& ready) {
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = under(root, path.substr(0, slash));
    if (ready.contains(folder)) continue;
    if (auto made = makeFolder(folder, install); !made) return made;
    ready.insert(folder);
  }
  return {};
}

}  // namespace

Result<void> repairEntries(EntryList& list, const EntryPlan& plan, const ComponentTree& tree, std::string_view image,
                           std::string_view root, InstallTransaction& install, const CancelFlag* cancel) {
  Result<EntryStatus> top = entryStatus(root);
  if (!top) return std::unexpected(top.error());
  if (top->type != EntryType::directory) return fail("repair " + std::string(root) + ": not a folder");

  // The image is opened only when something is read from it.
  bool readsImage = !list.targetsKnown;
  for (const std::size_t i : plan.made) readsImage |= list.entries[i].entry.kind == IndexEntry::Kind::file;
  std::optional<ZipArchive> zip;
  if (readsImage) {
    Result<ZipArchive> opened = openArchive(image);
    if (!opened) return std::unexpected(opened.error());
    zip = std::move(*opened);
    if (auto linked = readLinkTargets(list, *zip, tree); !linked) return std::unexpected(linked.error());
  }

  std::set<std::string> names;
  for (const ListedEntry& listed : list.entries) names.insert(listed.entry.path);
  std::set<std::string> ready;
  // Each new entry at its temporary name, and the path it is renamed to.
  std::vector<std::pair<std::string, std::string>> renames;
  for (const std::size_t i : plan.made) {
    if (cancelRequested(cancel)) return fail(cancelledCause);
    const IndexEntry& entry = list.entries[i].entry;
    if (auto cleared = clearWay(root, entry.path, install, ready); !cleared) return cleared;
    const std::string path = under(root, entry.path);
    if (entry.kind == IndexEntry::Kind::folder) {
      if (auto made = makeFolder(path, install); !made) return made;
      continue;
    }
    // A name of the list's own is never taken for the temporary one.
    std::string temporary = entry.path + ".tmp";
    while (names.contains(temporary)) temporary += ".tmp";
    temporary = under(root, temporary);
    if (entry.kind == IndexEntry::Kind::file) {
      Result<InflatedFile> file = inflateEntry(*zip, list.entries[i], list.hashed, temporary, cancel);
      if (!file) return std::unexpected(file.error());
      install.wroteFile(std::move(file->file));
    } else {
      if (auto removed = install.removeTree(temporary); !removed) return removed;
      if (auto linked = makeLink(entry.target, temporary); !linked) return linked;
      install.touched(parentPath(temporary));
    }
    renames.emplace_back(std::move(temporary), path);
  }
  // Every new entry is on the disk before a rename exposes it.
  if (auto flushed = install.flushWithin(root); !flushed) return flushed;
  for (const auto& [temporary, path] : renames) {
    // A rename replaces a file or a link, never a folder.
    Result<EntryStatus> standing = entryStatus(path);
    if (standing && standing->type == EntryType::directory) {
      if (auto removed = install.removeTree(path); !removed) return removed;
    }
    if (auto renamed = install.rename(temporary, path); !renamed) return renamed;
  }
  return {};
}

}  // namespace virelune
