#include "publish/release_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/file_system.h"
#include "base/paths.h"
#include "base/text.h"
#include "metadata/archive_index.h"
#include "transfer/zip/archive_plan.h"
#include "updaters/disk_links.h"

namespace virelune {
namespace {

// An AppleDouble companion, as the extraction tells one: it carries a Mac's
// metadata, which the launcher never installs, so it is not packed.
bool appleDoubleFile(const std::string& path) {
  if (!isAppleDouble(path, appleDoubleMagic)) return false;
  Result<FileHandle> file = openFile(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (!file) return false;
  std::string head(appleDoubleMagic.size(), '\0');
  const Result<std::size_t> got = readAt(*file, head.data(), head.size(), 0);
  return got && isAppleDouble(path, std::string_view(head.data(), *got));
}

// What the launcher decides about these entries: before it writes anything,
// every name it would refuse, every link that leaves what it unpacks, and
// with `confined` (the bundle, which the setup update moves out of where it
// was unpacked) every link that leaves `top`; then the same links judged
// again on the disk, here the release's own (`root`, the folder `top` in
// `release`), where a file system that folds names into one can make a link
// lead elsewhere than its bytes say.
Result<void> judgeAsTheLauncher(const std::vector<PackedEntry>& packed, std::string_view root, std::string_view top,
                                bool confined) {
  std::vector<ArchiveEntry> entries;
  entries.reserve(packed.size());
  for (const PackedEntry& entry : packed) {
    const EntryKind kind = entry.kind == PackedKind::folder ? EntryKind::folder
                           : entry.kind == PackedKind::link ? EntryKind::link
                                                            : EntryKind::file;
    entries.push_back({entry.name, kind, entry.linkTarget});
  }
  Result<ExtractionPlan> plan = planExtraction(entries);
  if (!plan) return std::unexpected(plan.error());
  if (plan->stopsAt) return std::unexpected(*plan->stopsAt);
  const std::string release = parentPath(root);
  if (!confined) return checkPlannedLinksOnDisk(release, plan->links);
  if (Result<void> inside = checkLinksConfined(plan->links, top); !inside) return inside;
  return checkTreeLinksOnDisk(root, release, plan->links);
}

Result<std::string> linkTarget(const std::string& path) {
  std::string target(4096, '\0');
  const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
  if (length < 0) return std::unexpected(systemError("readlink", path, errno));
  target.resize(static_cast<std::size_t>(length));
  return target;
}

}  // namespace

Result<ReleaseTree> readReleaseTree(std::string_view root, std::string_view top, bool confineLinks) {
  ReleaseTree tree;
  std::optional<Error> failure;
  const std::string rootText(root);
  walkTree(root, [&](const WalkEntry& entry) {
    if (entry.error) {
      failure = *entry.error;
      return WalkStep::stop;
    }
    const std::string path(entry.path);
    const std::string relative = path.size() > rootText.size() ? path.substr(rootText.size() + 1) : std::string();
    std::string name = relative.empty() ? std::string(top) : std::string(top) + "/" + relative;
    // Each name, and each link's target, stands on a line of the archive's
    // index, which tabs and line ends would break.
    if (!isIndexableText(name)) {
      failure = Error{printableText(name) + ": name with a control character"};
      return WalkStep::stop;
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      failure = systemError("lstat", path, errno);
      return WalkStep::stop;
    }
    tree.newestChange = std::max<std::int64_t>(tree.newestChange, status.st_mtime);
    PackedEntry packed;
    if (entry.type == EntryType::directory) {
      packed.kind = PackedKind::folder;
      packed.name = name + "/";
    } else if (entry.type == EntryType::regular) {
      if (appleDoubleFile(path)) return WalkStep::proceed;
      packed.kind = PackedKind::file;
      packed.name = name;
      packed.source = path;
      packed.executable = (status.st_mode & 0111) != 0;
      packed.size = static_cast<std::uint64_t>(status.st_size);
    } else if (entry.type == EntryType::symlink) {
      Result<std::string> target = linkTarget(path);
      if (!target) {
        failure = target.error();
        return WalkStep::stop;
      }
      if (!isIndexableText(*target)) {
        failure = Error{printableText(name) + ": link target with a control character"};
        return WalkStep::stop;
      }
      packed.kind = PackedKind::link;
      packed.name = name;
      packed.linkTarget = std::move(*target);
    } else {
      failure = Error{path + ": not a file, folder or link"};
      return WalkStep::stop;
    }
    tree.entries.push_back(std::move(packed));
    return WalkStep::proceed;
  });
  if (failure) return std::unexpected(std::move(*failure));
  std::ranges::sort(tree.entries, {}, &PackedEntry::name);
  if (Result<void> judged = judgeAsTheLauncher(tree.entries, root, top, confineLinks); !judged) {
    return std::unexpected(judged.error());
  }
  return tree;
}

}  // namespace virelune
