/*
 * Walks an index's entries in order and compares each with the disk, reporting at most one
 * difference per entry: the first that damageOf meets. One FolderWays serves the whole walk, so
 * what was learned about a folder for one path answers for later paths too. Those answers are not
 * refreshed, so a result describes a tree that stays unchanged during the check.
 */
#include "updaters/install_check.h"

#include <sys/stat.h>

#include <optional>
#include <unordered_map>

#include "base/file_system.h"

namespace virelune {
namespace {

// Whether each folder met on the entries' way is a real folder, asked once
// per folder: entries of one folder share their way.
class FolderWays {
 public:
  explicit FolderWays(std::string root) : root_(std::move(root)) {}

  // Whether every folder above `path` (relative to the root) is a real
  // folder.
  bool clear(std::string_view path) {
    // For "Contents/MacOS/run" this asks about "Contents", then "Contents/MacOS"; the last name is
    // left to damageOf. Going from the top down and stopping at the first failure keeps a lower
    // query from passing through a link.
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      if (!isFolder(path.substr(0, slash))) return false;
    }
    return true;
  }

  std::string full(std::string_view path) const { return root_ + "/" + std::string(path); }

 private:
  bool isFolder(std::string_view folder) {
    const std::string key(folder);
    if (const auto known = known_.find(key); known != known_.end()) return known->second;
    // A failed query counts as no real folder, and that answer is cached too.
    const Result<EntryStatus> status = entryStatus(full(folder));
    const bool folderThere = status && status->type == EntryType::directory;
    known_.emplace(key, folderThere);
    return folderThere;
  }

  std::string root_;
  std::unordered_map<std::string, bool> known_;
};

std::optional<Damage> damageOf(const IndexEntry& entry, FolderWays& ways) {
  // Must precede the entry's own query, which would resolve a link standing in for a parent
  // folder.
  if (!ways.clear(entry.path)) return Damage::missing;
  const std::string path = ways.full(entry.path);
  const Result<EntryStatus> status = entryStatus(path);
  if (!status) return Damage::missing;
  switch (entry.kind) {
    case IndexEntry::Kind::file: {
      if (status->type != EntryType::regular) return Damage::kind;
      if (status->size != entry.size) return Damage::size;
      const bool executable = (status->mode & S_IXUSR) != 0;
      // Only the owner's bit counts: a file at 0744 passes for a 0755 line and fails for a 0644
      // one.
      if (executable != (entry.mode == 0755)) return Damage::executeBit;
      return std::nullopt;
    }
    case IndexEntry::Kind::link: {
      if (status->type != EntryType::symlink) return Damage::kind;
      // A link that cannot be read is reported like one with another target.
      const Result<std::string> target = readLink(path);
      if (!target || *target != entry.target) return Damage::target;
      return std::nullopt;
    }
    case IndexEntry::Kind::folder:
      if (status->type != EntryType::directory) return Damage::kind;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string_view damageName(Damage damage) {
  switch (damage) {
    case Damage::missing:
      return "missing";
    case Damage::kind:
      return "kind";
    case Damage::size:
      return "size";
    case Damage::executeBit:
      return "execute bit";
    case Damage::target:
      return "target";
  }
  return "";
}

std::vector<DamagedEntry> checkInstalled(std::string_view root, const ArchiveIndex& index) {
  FolderWays ways{std::string(root)};
  std::vector<DamagedEntry> damaged;
  for (const IndexEntry& entry : index.entries) {
    if (const std::optional<Damage> damage = damageOf(entry, ways)) damaged.push_back({entry.path, *damage});
  }
  return damaged;
}

}  // namespace virelune
