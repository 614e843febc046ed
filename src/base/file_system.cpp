#include "base/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "base/paths.h"

namespace virelune {
namespace {

std::string pathText(std::string_view path) { return std::string(path); }

EntryType typeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::regular;
  if (S_ISDIR(mode)) return EntryType::directory;
  if (S_ISLNK(mode)) return EntryType::symlink;
  return EntryType::other;
}

std::unexpected<Error> failErrno(std::string_view op, std::string_view path) {
  return std::unexpected(systemError(op, path, errno));
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

Result<EntryType> lstatType(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return failErrno("lstat", path);
  return typeOfMode(info.st_mode);
}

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
    Result<EntryType> childType = lstatType(child);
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

FileHandle::FileHandle(FileHandle&& other) noexcept : fd_(other.release()), path_(std::move(other.path_)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
    path_ = std::move(other.path_);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

int FileHandle::release() { return std::exchange(fd_, -1); }

bool exists(std::string_view path) {
  struct stat info;
  return ::stat(pathText(path).c_str(), &info) == 0;
}

Result<EntryType> entryType(std::string_view path) { return lstatType(pathText(path)); }

Result<FileHandle> openFile(std::string_view path, int flags, mode_t mode) {
  const std::string p = pathText(path);
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failErrno("open", p);
  return FileHandle(fd, p);
}

Result<void> writeAll(const FileHandle& file, std::string_view data) {
  while (!data.empty()) {
    const ssize_t wrote = ::write(file.fd(), data.data(), data.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return failErrno("write", file.path());
    }
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

Result<std::size_t> readAt(const FileHandle& file, void* into, std::size_t length, std::uint64_t offset) {
  constexpr auto maxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > maxOffset || length > maxOffset - offset)
    return std::unexpected(systemError("read", file.path(), EINVAL));
  auto* bytes = static_cast<char*>(into);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(file.fd(), bytes + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return failErrno("read", file.path());
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

Result<std::size_t> readUpTo(const FileHandle& file, void* into, std::size_t length) {
  auto* bytes = static_cast<char*>(into);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::read(file.fd(), bytes + done, length - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failErrno("read", file.path());
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

Result<void> syncFile(const FileHandle& file) {
  int synced;
  do {
    synced = ::fsync(file.fd());
  } while (synced != 0 && errno == EINTR);
  if (synced != 0) return failErrno("fsync", file.path());
  return {};
}

Result<void> syncPath(std::string_view path) {
  Result<FileHandle> file = openFile(path, O_RDONLY, 0);
  if (!file) return std::unexpected(file.error());
  return syncFile(*file);
}

Result<void> syncPaths(std::initializer_list<std::string_view> paths) {
  for (const std::string_view path : paths) {
    if (auto synced = syncPath(path); !synced) return synced;
  }
  return {};
}

Result<void> syncThroughCache(const FileHandle& file) {
#ifdef F_FULLFSYNC
  // Some file systems (network volumes, FAT on some drives) refuse the full
  // flush; the plain one is then the most that can be had.
  if (::fcntl(file.fd(), F_FULLFSYNC) == 0) return {};
#endif
  return syncFile(file);
}

Result<void> syncPathThroughCache(std::string_view path) {
  Result<FileHandle> file = openFile(path, O_RDONLY, 0);
  if (!file) return std::unexpected(file.error());
  return syncThroughCache(*file);
}

Result<std::uint64_t> fileSize(const FileHandle& file) {
  struct stat info;
  if (::fstat(file.fd(), &info) != 0) return failErrno("stat", file.path());
  return static_cast<std::uint64_t>(info.st_size);
}

Result<mode_t> fileMode(const FileHandle& file) {
  struct stat info;
  if (::fstat(file.fd(), &info) != 0) return failErrno("stat", file.path());
  return info.st_mode;
}

Result<void> allocateFile(const FileHandle& file, std::uint64_t size) {
  constexpr auto maxSize = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (size > maxSize) return std::unexpected(systemError("fallocate", file.path(), EFBIG));
  const auto length = static_cast<off_t>(size);
  if (length == 0) return {};
#ifdef F_PREALLOCATE
  // macOS has no posix_fallocate: F_PREALLOCATE claims blocks past the end
  // of the file without changing its size, which ftruncate then sets.
  Result<std::uint64_t> current = fileSize(file);
  if (!current) return std::unexpected(current.error());
  if (*current >= size) return {};
  fstore_t store{};
  store.fst_flags = F_ALLOCATECONTIG | F_ALLOCATEALL;
  store.fst_posmode = F_PEOFPOSMODE;
  store.fst_offset = 0;
  store.fst_length = length - static_cast<off_t>(*current);
  if (::fcntl(file.fd(), F_PREALLOCATE, &store) != 0) {
    // A disk with room enough, but not in one piece.
    store.fst_flags = F_ALLOCATEALL;
    if (::fcntl(file.fd(), F_PREALLOCATE, &store) != 0) return failErrno("preallocate", file.path());
  }
  if (::ftruncate(file.fd(), length) != 0) return failErrno("ftruncate", file.path());
#else
  // posix_fallocate returns the error instead of setting errno.
  int error;
  do {
    error = ::posix_fallocate(file.fd(), 0, length);
  } while (error == EINTR);
  if (error != 0) return std::unexpected(systemError("fallocate", file.path(), error));
#endif
  return {};
}

void adviseSequentialReads([[maybe_unused]] const FileHandle& file) {
#ifdef POSIX_FADV_SEQUENTIAL
  (void)::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

Result<void> closeFile(FileHandle& file) {
  const int fd = file.release();
  if (fd < 0) return {};
  // On Linux and macOS the descriptor is gone after close(2) whatever it
  // returns, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return failErrno("close", file.path());
  return {};
}

Result<void> makeDirs(std::string_view path, mode_t mode) {
  std::string p = pathText(path);
  struct stat info;
  if (::stat(p.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::unexpected(systemError("mkdir", p, ENOTDIR));
  }
  // One pass from the top, each step given the whole path up to its
  // component: the system's own path limit then stops a name too deep with
  // its own error, and whatever is made stays within reach of path-based
  // removal. The path is cut in place at each "/", so no step copies it.
  const auto makeOne = [&](std::size_t end) -> Result<void> {
    const std::string_view step(p.data(), end);
    const char saved = p[end];
    p[end] = '\0';
    Result<void> made;
    if (::mkdir(p.c_str(), mode) != 0) {
      const int mkdirErrno = errno;
      // Already a folder (some systems say so with another error than
      // EEXIST), made meanwhile by someone else, or a link to a folder.
      if (::stat(p.c_str(), &info) != 0) {
        made = std::unexpected(systemError("mkdir", step, mkdirErrno));
      } else if (!S_ISDIR(info.st_mode)) {
        made = std::unexpected(systemError("mkdir", step, ENOTDIR));
      }
    }
    p[end] = saved;
    return made;
  };
  std::size_t end = p.size();
  while (end > 1 && p[end - 1] == '/') --end;  // "a/b/" is "a/b"
  for (std::size_t slash = p.find('/', 1); slash < end; slash = p.find('/', slash + 1)) {
    if (p[slash - 1] == '/') continue;  // part of a run of "/"
    if (auto made = makeOne(slash); !made) return made;
  }
  return makeOne(end);
}

Result<void> removeTree(std::string_view path) {
  // A trailing "/" would make lstat follow a final link and the removal
  // reach into its target; the link itself is what goes.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::string p = pathText(path);
  struct stat info;
  if (::lstat(p.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return failErrno("remove", p);
  }
  if (!S_ISDIR(info.st_mode)) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return failErrno("remove", p);
    return {};
  }
  Result<std::vector<DirEntry>> entries = listDir(p);
  if (!entries) return std::unexpected(entries.error());
  for (const DirEntry& entry : *entries) {
    if (auto removed = removeTree(p + "/" + entry.name); !removed) return removed;
  }
  if (::rmdir(p.c_str()) != 0 && errno != ENOENT) return failErrno("remove", p);
  return {};
}

Result<void> removeEntry(std::string_view path) {
  const std::string p = pathText(path);
  if (::unlink(p.c_str()) == 0) return {};
  const int unlinkErrno = errno;
  if (::rmdir(p.c_str()) == 0) return {};
  const int rmdirErrno = errno;
  // Report what fits the entry: rmdir's reason for a folder, unlink's for
  // anything else.
  struct stat info;
  const bool isFolder = ::lstat(p.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  return std::unexpected(systemError("remove", p, isFolder ? rmdirErrno : unlinkErrno));
}

Result<void> renamePath(std::string_view from, std::string_view to) {
  const std::string source = pathText(from);
  const std::string target = pathText(to);
  // rename(2) would quietly replace an empty folder; the launcher's backups
  // rely on a folder target being refused.
  struct stat info;
  if (::lstat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return std::unexpected(Error{"rename " + source + " " + target + ": " + std::strerror(EEXIST)});
  }
  if (::rename(source.c_str(), target.c_str()) != 0) {
    return std::unexpected(Error{"rename " + source + " " + target + ": " + std::strerror(errno)});
  }
  return {};
}

Result<void> changeMode(std::string_view path, mode_t mode) {
  const std::string p = pathText(path);
  if (::chmod(p.c_str(), mode) != 0) return failErrno("chmod", p);
  return {};
}

Result<void> makeLink(std::string_view target, std::string_view path) {
  const std::string p = pathText(path);
  if (::symlink(pathText(target).c_str(), p.c_str()) == 0) return {};
  const int symlinkErrno = errno;
  if (symlinkErrno == EEXIST) {
    // The same link from an earlier extraction is the link asked for.
    std::string held(target.size() + 1, '\0');
    const ssize_t length = ::readlink(p.c_str(), held.data(), held.size());
    if (length >= 0 && std::string_view(held.data(), static_cast<std::size_t>(length)) == target) return {};
  }
  return std::unexpected(systemError("symlink", p, symlinkErrno));
}

Result<std::vector<DirEntry>> listDir(std::string_view path) {
  const std::string p = pathText(path);
  std::unique_ptr<DIR, DirCloser> dir(::opendir(p.c_str()));
  if (!dir) return failErrno("open", p);
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return failErrno("readdir", p);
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
        Result<EntryType> asked = lstatType(p + "/" + std::string(name));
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
  const std::string start = pathText(root);
  Result<EntryType> type = lstatType(start);
  if (!type) {
    visit({start, EntryType::other, &type.error()});
    return;
  }
  bool stopped = false;
  walkFrom(start, *type, visit, stopped);
}

Result<std::string> makeTempDir(std::string_view prefix) {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string folder = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  std::string path = joinPath({folder, prefix});
  path += "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return std::unexpected(systemError("mkdtemp", path, errno));
  return path;
}

}  // namespace virelune
