#include "base/file_system.h"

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

#include "base/file_system_platform.h"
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

Result<EntryType> lstatType(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return failErrno("lstat", path);
  return typeOfMode(info.st_mode);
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

Result<EntryStatus> entryStatus(std::string_view path) {
  const std::string p = pathText(path);
  struct stat info;
  if (::lstat(p.c_str(), &info) != 0) return failErrno("lstat", p);
  return EntryStatus{typeOfMode(info.st_mode), static_cast<std::uint64_t>(info.st_dev),
                     static_cast<std::uint64_t>(info.st_ino), static_cast<std::uint64_t>(info.st_size), info.st_mode};
}

Result<std::string> readLink(std::string_view path) {
  const std::string p = pathText(path);
  // A target longer than the buffer is read again with a larger one, so
  // that no length is assumed.
  for (std::size_t size = 1024;; size *= 2) {
    std::string held(size, '\0');
    const ssize_t length = ::readlink(p.c_str(), held.data(), held.size());
    if (length < 0) return failErrno("readlink", p);
    if (static_cast<std::size_t>(length) < size) {
      held.resize(static_cast<std::size_t>(length));
      return held;
    }
  }
}

Result<FileHandle> openFile(std::string_view path, int flags, mode_t mode) {
  const std::string p = pathText(path);
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failErrno("open", p);
  return FileHandle(fd, p);
}

Result<FileHandle> openRegularFile(std::string_view path) {
  Result<FileHandle> file = openFile(path, O_RDONLY | O_NONBLOCK, 0);
  if (!file) return file;
  struct stat info;
  if (::fstat(file->fd(), &info) != 0) return failErrno("stat", file->path());
  if (S_ISDIR(info.st_mode)) return std::unexpected(systemError("open", file->path(), EISDIR));
  if (!S_ISREG(info.st_mode)) return fail("open " + file->path() + ": not a regular file");
  // Reads of a regular file never wait for a writer; the flag goes, so that
  // nothing later reads it as a hint.
  const int flags = ::fcntl(file->fd(), F_GETFL);
  if (flags >= 0) (void)::fcntl(file->fd(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

Result<FileHandle> createFresh(std::string_view path, int access, mode_t mode) {
  // Only what can be looked at is removed; a path that cannot be (a missing
  // folder, a file in place of one) fails at the creation below with the
  // words of an open, as it always did.
  struct stat standing;
  if (::lstat(pathText(path).c_str(), &standing) == 0) {
    if (auto removed = removeTree(path); !removed) return std::unexpected(removed.error());
  }
  // O_NONBLOCK too: should anything appear at the name meanwhile, the
  // exclusive creation fails at once rather than opening it.
  Result<FileHandle> file = openFile(path, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, mode);
  if (!file) return file;
  const int flags = ::fcntl(file->fd(), F_GETFL);
  if (flags >= 0) (void)::fcntl(file->fd(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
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

Result<CopiedFile> cloneOrCopyFile(const FileHandle& source, std::string_view dest, mode_t mode,
                                   const std::function<void(std::string_view)>& copied) {
  Result<FileHandle> made = createFresh(dest, O_RDWR, mode);
  if (!made) return std::unexpected(made.error());
  Result<bool> cloned = cloneInto(source, *made);
  if (!cloned) return std::unexpected(cloned.error());
  if (!*cloned) {
    // Pieces large enough that the calls cost little, read at offsets so that
    // the source's position, which is the caller's, never moves.
    constexpr std::size_t piece = 256 * 1024;
    const auto buffer = std::make_unique_for_overwrite<char[]>(piece);
    for (std::uint64_t at = 0;;) {
      Result<std::size_t> got = readAt(source, buffer.get(), piece, at);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
      const std::string_view bytes(buffer.get(), *got);
      if (auto wrote = writeAll(*made, bytes); !wrote) return std::unexpected(wrote.error());
      if (copied) copied(bytes);
      at += *got;
    }
  }
  clearFileMetadata(*made);
  return CopiedFile{std::move(*made), *cloned};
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

Result<std::string> readAtMost(const FileHandle& file, std::size_t limit) {
  // Grown as the data comes, so a generous limit costs nothing for the small
  // file that is usual.
  std::string text;
  std::size_t piece = 64 * 1024;
  while (text.size() <= limit) {
    const std::size_t at = text.size();
    const std::size_t want = std::min(piece, limit + 1 - at);
    text.resize(at + want);
    Result<std::size_t> got = readUpTo(file, text.data() + at, want);
    if (!got) return std::unexpected(got.error());
    text.resize(at + *got);
    if (*got < want) break;  // readUpTo stops short only at the end
    piece *= 2;
  }
  return text;
}

Result<void> syncFile(const FileHandle& file) {
  int synced;
  do {
    synced = ::fsync(file.fd());
  } while (synced != 0 && errno == EINTR);
  if (synced != 0) return failErrno("fsync", file.path());
  return {};
}

Result<void> allocateFile(const FileHandle& file, std::uint64_t size) {
  constexpr auto maxSize = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (size > maxSize) return std::unexpected(systemError("fallocate", file.path(), EFBIG));
  if (size == 0) return {};
  return claimBlocks(file, static_cast<off_t>(size));
}

Result<void> syncPath(std::string_view path) {
  // Never waits on a FIFO standing where a file or folder was expected.
  Result<FileHandle> file = openFile(path, O_RDONLY | O_NONBLOCK, 0);
  if (!file) return std::unexpected(file.error());
  return syncFile(*file);
}

Result<void> syncPaths(std::initializer_list<std::string_view> paths) {
  for (const std::string_view path : paths) {
    if (auto synced = syncPath(path); !synced) return synced;
  }
  return {};
}

Result<void> syncPathThroughCache(std::string_view path) {
  Result<FileHandle> file = openFile(path, O_RDONLY | O_NONBLOCK, 0);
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
    return std::unexpected(systemError("rename", source + " " + target, EEXIST));
  }
  if (::rename(source.c_str(), target.c_str()) != 0) return failErrno("rename", source + " " + target);
  return {};
}

Result<void> changeMode(std::string_view path, mode_t mode) {
  const std::string p = pathText(path);
  if (::chmod(p.c_str(), mode) != 0) return failErrno("chmod", p);
  return {};
}

Result<void> changeMode(const FileHandle& file, mode_t mode) {
  if (::fchmod(file.fd(), mode) != 0) return failErrno("chmod", file.path());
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

Result<std::string> makeTempDir(std::string_view prefix) {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string folder = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  std::string path = joinPath({folder, prefix});
  path += "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return std::unexpected(systemError("mkdtemp", path, errno));
  return path;
}

}  // namespace virelune
