#include "support/file_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/file_system.h"
#include "base/paths.h"
#include "support/printable.h"
#include "support/temp_dir.h"

namespace virelune::testing {

namespace {

void listInto(const std::string& folder, const std::string& prefix, std::string& out) {
  Result<std::vector<DirEntry>> entries = listDir(folder);
  if (!entries) {
    out += prefix + " unreadable: " + entries.error().message + "\n";
    return;
  }
  for (const DirEntry& entry : *entries) {
    const std::string path = folder + "/" + entry.name;
    const std::string shown = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
      out += shown + " (cannot stat)\n";
    } else if (S_ISDIR(info.st_mode)) {
      out += shown + "/ " + permissionBits(info.st_mode) + "\n";
      listInto(path, shown, out);
    } else if (S_ISREG(info.st_mode)) {
      out += shown + " " + permissionBits(info.st_mode) + " \"" + printable(readFile(path)) + "\"\n";
    } else if (S_ISLNK(info.st_mode)) {
      out += shown + " -> " + printable(linkTarget(path)) + "\n";
    } else {
      out += shown + " other\n";
    }
  }
}

}  // namespace

void makeTree(const std::string& root, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    const std::size_t equals = entry.find('=');
    const std::size_t arrow = entry.find("->");
    const bool link = arrow != std::string::npos && (equals == std::string::npos || arrow < equals);
    const std::size_t split = link ? arrow : equals;
    if (split == std::string::npos && !entry.empty() && entry.back() == '/') {
      const auto made = makeDirs(joinPath({root, entry}), 0755);
      EXPECT_TRUE(made) << entry << ": " << made.error().message;
      continue;
    }
    const std::string path = joinPath({root, entry.substr(0, split)});
    if (const auto made = makeDirs(parentPath(path), 0755); !made) {
      ADD_FAILURE() << entry << ": " << made.error().message;
      continue;
    }
    if (link) {
      const std::string target = entry.substr(arrow + 2);
      EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << "symlink " << entry;
    } else {
      writeFile(path, split == std::string::npos ? std::string() : entry.substr(split + 1));
    }
  }
}

std::vector<std::string> plus(std::vector<std::string> tree, const std::vector<std::string>& more) {
  tree.insert(tree.end(), more.begin(), more.end());
  return tree;
}

std::string listTree(const std::string& root) {
  struct stat info;
  if (::lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return "(no folder)\n";
  std::string out;
  listInto(root, "", out);
  return out;
}

std::string permissionBits(mode_t mode, int digits) {
  char text[8];
  std::snprintf(text, sizeof text, "%0*o", digits, static_cast<unsigned>(mode & 07777));
  return text;
}

std::string linkTarget(const std::string& path) {
  std::string target(4096, '\0');
  const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
  target.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
  return target;
}

}  // namespace virelune::testing

namespace virelune::testing {

std::string withoutKeptIndexes(const std::string& listing) {
  std::string kept;
  for (std::size_t at = 0; at < listing.size();) {
    const std::size_t end = listing.find('\n', at);
    const std::size_t next = end == std::string::npos ? listing.size() : end + 1;
    const std::string_view line(listing.data() + at, next - at);
    const std::string_view path = line.substr(0, line.find(' '));
    if (!path.ends_with(".index")) kept.append(line);
    at = next;
  }
  return kept;
}

}  // namespace virelune::testing
