/*
 * Each query makes one stat or lstat call and folds any failure into a plain value: -1 for a mode,
 * 0 for an inode number.
 */
#include "support/file_status.h"

#include <sys/stat.h>

namespace virelune::testing {

int modeFollowingLinks(const std::string& path) {
  struct stat info;
  // The mask drops the file type bits, so 0100644 comes back as 0644.
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

int modeNotFollowingLinks(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

ino_t inodeFollowingLinks(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

ino_t inodeNotFollowingLinks(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

}  // namespace virelune::testing
