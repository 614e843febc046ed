#include "updaters/disk_links.h"

#include <optional>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "base/paths.h"

namespace virelune {
namespace {

// How a walk along a path ended.
enum class WalkEnd {
  folder,     // on a folder, where the walk now stands
  elsewhere,  // on a file, or on a name that is not there (nothing further)
  leaves,     // above the root, by an absolute target, or through too many links
};

struct Folder {
  std::string path;  // a path of real folders from the root, no link in it
  EntryStatus status;
};

// Where a walk stands: the folders entered from the root, the root first.
// Every path in it is made of real folders only, since each link met is
// replaced by its target, so the system's ".." from any of them is the one
// before it in the chain.
class DiskWalk {
 public:
  static Result<DiskWalk> at(std::string_view root) {
    const std::string path = cleanPath(root);
    Result<EntryStatus> status = entryStatus(path);
    if (!status) return std::unexpected(status.error());
    if (status->type != EntryType::directory) return fail("lstat " + path + ": Not a directory");
    DiskWalk walk;
    walk.chain_.push_back({path, *status});
    return walk;
  }

  bool atRoot() const { return chain_.size() == 1; }
  const std::string& here() const { return chain_.back().path; }

  // Walks `path` from where the walk stands, substituting the links met and
  // counting them in `hops`.
  Result<WalkEnd> follow(std::string_view path, int& hops) {
    // The components still to walk, the next one last.
    std::vector<std::string> pending;
    push(pending, path);
    while (!pending.empty()) {
      const std::string name = std::move(pending.back());
      pending.pop_back();
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        if (atRoot()) return WalkEnd::leaves;
        chain_.pop_back();
        continue;
      }
      const std::string step = here() + "/" + name;
      Result<EntryStatus> status = entryStatus(step);
      if (!status) {
        if (status.error().kind == ErrorKind::notFound) return WalkEnd::elsewhere;
        return std::unexpected(status.error());
      }
      switch (status->type) {
        case EntryType::symlink: {
          if (++hops > maxLinkHops) return WalkEnd::leaves;
          Result<std::string> target = readLink(step);
          if (!target) return std::unexpected(target.error());
          if (target->starts_with('/')) return WalkEnd::leaves;
          push(pending, *target);
          break;
        }
        case EntryType::directory:
          // A folder reached again by a name of its own (a folder's hard
          // link, as some file systems allow) is the root, not a folder
          // below it.
          if (status->sameObject(chain_.front().status)) {
            chain_.resize(1);
          } else {
            chain_.push_back({step, *status});
          }
          break;
        default:
          // A file: the walk lands on it, or the lookup of anything below
          // it fails.
          return WalkEnd::elsewhere;
      }
    }
    return WalkEnd::folder;
  }

 private:
  static void push(std::vector<std::string>& pending, std::string_view path) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
      const std::size_t slash = path.find('/', start);
      parts.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  }

  std::vector<Folder> chain_;
};

// Whether the link `name` in the folder where `walk` stands leads out of the
// walk's root: the refusal naming it as `shown`.
Result<void> judgeLink(DiskWalk walk, std::string_view name, std::string_view shown) {
  const std::string path = walk.here() + "/" + std::string(name);
  Result<std::string> target = readLink(path);
  if (!target) return std::unexpected(target.error());
  // Following the link is a hop of its own.
  int hops = 1;
  Result<WalkEnd> end = target->starts_with('/') ? Result<WalkEnd>(WalkEnd::leaves) : walk.follow(*target, hops);
  if (!end) return std::unexpected(end.error());
  if (*end == WalkEnd::leaves || (*end == WalkEnd::folder && walk.atRoot())) {
    return std::unexpected(invalidLink(shown, *target));
  }
  return {};
}

// The folder of `path`, an entry the walk from `start` met, relative to
// `start` ("" for `start` itself): the walk joins names to `start` and cleans
// the result, so "." leaves no trace in it.
std::string folderBelow(const std::string& start, const std::string& path) {
  const std::string folder = parentPath(path);
  if (folder == start) return {};
  if (start == ".") return folder;
  return folder.substr(start.size() + (start.ends_with('/') ? 0 : 1));
}

struct KnownLink {
  EntryStatus status;
  const PlannedLink* link;
};

}  // namespace

Result<void> checkTreeLinksOnDisk(std::string_view root, std::string_view destination,
                                  std::span<const PlannedLink> links) {
  const std::string top = cleanPath(destination);
  // The plan's links as the disk holds them, to name a link the way the
  // archive stores it whatever name the file system shows for it.
  std::vector<KnownLink> known;
  for (const PlannedLink& link : links) {
    Result<EntryStatus> status = entryStatus(top + "/" + link.path);
    if (status && status->type == EntryType::symlink) known.push_back({*status, &link});
  }
  Result<DiskWalk> base = DiskWalk::at(root);
  if (!base) return std::unexpected(base.error());
  const std::string start = base->here();

  std::optional<Error> failure;
  walkTree(start, [&](const WalkEntry& entry) {
    if (entry.error != nullptr) {
      failure = *entry.error;
      return WalkStep::stop;
    }
    if (entry.type != EntryType::symlink) return WalkStep::proceed;
    const std::string path(entry.path);
    std::string shown = path.starts_with(top + "/") ? path.substr(top.size() + 1) : path;
    if (Result<EntryStatus> status = entryStatus(path); status) {
      for (const KnownLink& k : known) {
        if (k.status.sameObject(*status)) shown = k.link->name;
      }
    }
    // The walk met the link through real folders only, so its folder is
    // reached again without a link on the way.
    DiskWalk walk = *base;
    int hops = 0;
    Result<WalkEnd> folder = walk.follow(folderBelow(start, path), hops);
    if (!folder || *folder != WalkEnd::folder) {
      failure = folder ? Error{"lstat " + parentPath(path) + ": No such file or directory"} : folder.error();
      return WalkStep::stop;
    }
    if (auto judged = judgeLink(std::move(walk), baseName(path), shown); !judged) {
      failure = judged.error();
      return WalkStep::stop;
    }
    return WalkStep::proceed;
  });
  if (failure) return std::unexpected(*failure);
  return {};
}

Result<void> checkPlannedLinksOnDisk(std::string_view destination, std::span<const PlannedLink> links) {
  Result<DiskWalk> base = DiskWalk::at(destination);
  if (!base) return std::unexpected(base.error());
  for (const PlannedLink& link : links) {
    DiskWalk walk = *base;
    int hops = 0;
    // The link's folder as the system found it when the link was made:
    // through whatever links stand on its path.
    Result<WalkEnd> folder = walk.follow(parentPath(link.path), hops);
    if (!folder) return std::unexpected(folder.error());
    if (*folder == WalkEnd::leaves) return std::unexpected(invalidLink(link.name, link.target));
    if (*folder != WalkEnd::folder) continue;
    const std::string name = baseName(link.path);
    Result<EntryStatus> status = entryStatus(walk.here() + "/" + name);
    if (!status || status->type != EntryType::symlink) continue;
    if (auto judged = judgeLink(std::move(walk), name, link.name); !judged) return judged;
  }
  return {};
}

}  // namespace virelune
