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

namespace virelune {
namespace {

bool hasControlCharacter(std::string_view name) {
  return std::ranges::any_of(name, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// An AppleDouble companion: a "._" name whose bytes begin with the format's
// magic. It carries a Mac's metadata, which the launcher never installs.
bool isAppleDouble(const std::string& path) {
  if (!baseName(path).starts_with("._")) return false;
  Result<FileHandle> file = openFile(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (!file) return false;
  unsigned char magic[4] = {};
  const Result<std::size_t> got = readAt(*file, magic, sizeof magic, 0);
  return got && *got == 4 && magic[0] == 0x00 && magic[1] == 0x05 && magic[2] == 0x16 && magic[3] == 0x07;
}

Result<std::string> linkTarget(const std::string& path) {
  std::string target(4096, '\0');
  const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
  if (length < 0) return std::unexpected(systemError("readlink", path, errno));
  target.resize(static_cast<std::size_t>(length));
  return target;
}

}  // namespace

bool linkStaysInside(std::string_view name, std::string_view target, std::string_view top) {
  if (target.empty() || target.starts_with('/')) return false;
  const std::string resolved = joinPath({parentPath(name), target});
  return resolved == top || resolved.starts_with(std::string(top) + "/");
}

Result<ReleaseTree> readReleaseTree(std::string_view root, std::string_view top) {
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
    if (hasControlCharacter(relative)) {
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
      if (isAppleDouble(path)) return WalkStep::proceed;
      packed.kind = PackedKind::file;
      packed.name = name;
      packed.source = path;
      packed.executable = (status.st_mode & 0111) != 0;
    } else if (entry.type == EntryType::symlink) {
      Result<std::string> target = linkTarget(path);
      if (!target) {
        failure = target.error();
        return WalkStep::stop;
      }
      if (!linkStaysInside(name, *target, top)) {
        failure = Error{"zip contains invalid link: " + name + " -> " + *target};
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
  return tree;
}

}  // namespace virelune
