// The folder-reading half of the thin file-system layer (file_system.h):
// listing a folder and walking a tree, apart from the calls on single files
// and paths in file_system.cpp.

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/file_system.h"
#include "base/paths.h"

namespace virelune {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

void walkFrom(const std::string& path, EntryType type, const std::function<WalkStep(const WalkEntry&)>& visit,
              bool& stopped) {
  if (type != EntryType::directory) {
    if (visit({path, type, nullptr}) == WalkStep::stop) stopped = true;
    return;
  }
  Result<std::vector<DirEntry>> names = listDir(path);
  const Error* readError = names ? nullptr : &names.error();
  const WalkStep step = visit({path, type, readError});
  if (step == WalkStep::stop || readError != nullptr) {
    // A folder whose names cannot be read is not entered; the visitor has
    // already seen the error and decides whether that ends the walk.
    stopped = stopped || step == WalkStep::stop;
    return;
  }
  if (step == WalkStep::skipFolder) return;
  for (const DirEntry& entry : *names) {
    const std::string child = joinPath({path, entry.name});
    Result<EntryType> childType = entryType(child);
    if (!childType) {
      if (visit({child, EntryType::other, &childType.error()}) == WalkStep::stop) {
        stopped = true;
        return;
      }
      continue;
    }
    walkFrom(child, *childType, visit, stopped);
    if (stopped) return;
  }
}

}  // namespace

Result<std::vector<DirEntry>> listDir(std::string_view path) {
  const std::string p(path);
  std::unique_ptr<DIR, DirCloser> dir(::opendir(p.c_str()));
  if (!dir) return std::unexpected(systemError("open", p, errno));
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(systemError("readdir", p, errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    EntryType type;
    switch (entry->d_type) {
      case DT_REG:
        type = EntryType::regular;
        break;
      case DT_DIR:
        type = EntryType::directory;
        break;
      case DT_LNK:
        type = EntryType::symlink;
        break;
      case DT_UNKNOWN: {
        // Some file systems do not fill d_type; ask for the entry itself.
        Result<EntryType> asked = entryType(p + "/" + std::string(name));
        if (!asked) return std::unexpected(asked.error());
        type = *asked;
        break;
      }
      default:
        type = EntryType::other;
        break;
    }
    entries.push_back({std::string(name), type});
  }
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

void walkTree(std::string_view root, const std::function<WalkStep(const WalkEntry&)>& visit) {
  const std::string start(root);
  Result<EntryType> type = entryType(start);
  if (!type) {
    visit({start, EntryType::other, &type.error()});
    return;
  }
  bool stopped = false;
  walkFrom(start, *type, visit, stopped);
}

}  // namespace virelune
