#include "transfer/folder_helpers.h"

#include "base/file_system.h"
#include "base/paths.h"

namespace virelune {

Result<void> resetDir(std::string_view path) {
  // exists() follows links: a dangling link counts as absent and stays, and
  // makeDirs below then reports the name as taken.
  if (exists(path)) {
    if (auto removed = removeTree(path); !removed) return removed;
  }
  return makeDirs(path, 0755);
}

Result<void> chmodDirFiles(std::string_view dir, mode_t mode) {
  auto entries = listDir(dir);
  if (!entries) return std::unexpected(entries.error());
  for (const DirEntry& entry : *entries) {
    if (entry.type == EntryType::directory) continue;
    if (auto changed = changeMode(joinPath({dir, entry.name}), mode); !changed) return changed;
  }
  return {};
}

}  // namespace virelune
