#pragma once
// The thin layer over POSIX file calls. It gives every caller the same error
// wording ("<op> <path>: <reason>") and the exact semantics the launcher
// relies on, which differ from the raw calls in a few places noted below.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace virelune {

// Owns one file descriptor and closes it when dropped; the result of that
// close is not looked at (use closeFile where it matters).
class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Gives up ownership without closing.
  int release();

 private:
  int fd_ = -1;
  std::string path_;
};

enum class EntryType { regular, directory, symlink, other };

struct DirEntry {
  std::string name;
  EntryType type;
};

// True when a status query on `path`, following links, succeeds. Every
// failure counts as absent, not only a missing path.
bool exists(std::string_view path);

// The type of `path` itself, not following a final link.
Result<EntryType> entryType(std::string_view path);

// What lstat(2) says of `path` itself, not following a final link: its type
// and which file system object it is (device and inode), its size and its
// mode (type and permission bits). The identity names one folder whatever
// name reached it, in whichever case or normalisation the file system folds
// names to ("lstat <path>: <reason>").
struct EntryStatus {
  EntryType type;
  std::uint64_t device;
  std::uint64_t inode;
  std::uint64_t size = 0;
  mode_t mode = 0;

  bool sameObject(const EntryStatus& other) const { return device == other.device && inode == other.inode; }
};
Result<EntryStatus> entryStatus(std::string_view path);

// The target text of the link at `path`, byte for byte ("readlink <path>:
// <reason>"; "Invalid argument" when it is no link).
Result<std::string> readLink(std::string_view path);

// Opens `path` with open(2) flags and the mode used on creation.
Result<FileHandle> openFile(std::string_view path, int flags, mode_t mode);

// Opens `path` for reading, following links, as a regular file only, and
// without ever waiting: the open itself does not block (a FIFO with no
// writer would hold it for ever), and anything that is not a regular file
// once open is refused like a file that cannot be read: a folder as
// "open <path>: Is a directory", a FIFO, device or socket as
// "open <path>: not a regular file".
Result<FileHandle> openRegularFile(std::string_view path);

// Creates the file `path` fresh, for a name that is the launcher's own:
// whatever stands there is removed first without following it (a link as a
// link, a FIFO, socket or file as an entry, a folder with everything in it),
// then the file is created exclusively and never through a link
// (O_CREAT | O_EXCL | O_NOFOLLOW), opened with `access` (O_WRONLY or O_RDWR)
// and `mode` before the umask. So nothing a crash, a sync tool or another
// program left at that name can be written through, truncated in someone
// else's place or block the open. A failed removal is
// "remove <path>: <reason>"; a failed creation "open <path>: <reason>".
Result<FileHandle> createFresh(std::string_view path, int access, mode_t mode);

// A copy made by cloneOrCopyFile: the new file, open for reading and
// writing, and whether it shares the source's blocks (a clone) or its bytes
// were copied.
struct CopiedFile {
  FileHandle file;
  bool cloned = false;
};

// Makes `dest` a new file holding the data of the open regular file
// `source`, for a file taken over from an earlier install: whatever stands at
// `dest` is removed first as createFresh does, and the new file gets `mode`
// before the file-creation mask, as a file created there would. Where the
// file system can, the new file is a clone that shares the source's blocks
// (FICLONE on Linux, fclonefileat on macOS: nothing is read or written);
// where it cannot (another file system, one without clones), the data is
// copied, and each piece copied is shown to `copied` on the way, so that the
// caller can hash what the copy holds without reading it again. The new file
// carries no extended attributes or file flags of the source's (quarantine,
// Finder information, immutability): only the data travels. A failure is the
// file system's error ("open <dest>: ...", "clonefile <dest>: ...",
// "read <source>: ...", "write <dest>: ...").
Result<CopiedFile> cloneOrCopyFile(const FileHandle& source, std::string_view dest, mode_t mode,
                                   const std::function<void(std::string_view)>& copied = {});

// Writes all of `data`, or fails with the first write error.
Result<void> writeAll(const FileHandle& file, std::string_view data);

// Writes all of `data` at `offset` with pwrite(2), without moving the file
// position; a failure is "write <path>: <reason>". An offset beyond what a
// file can hold is refused as "write <path>: File too large".
Result<void> writeAllAt(const FileHandle& file, std::string_view data, std::uint64_t offset);

// Reads up to `length` bytes at `offset` with pread(2), fewer only where the
// file ends, without moving the file position; a failure is
// "read <path>: <reason>". An offset beyond what a file can hold is refused
// as "read <path>: Invalid argument" here, not turned negative by a cast.
Result<std::size_t> readAt(const FileHandle& file, void* into, std::size_t length, std::uint64_t offset);

// Reads up to `length` bytes from the file's position with read(2), fewer
// only where the data ends; a failure is "read <path>: <reason>". Unlike
// readAt it reads pipes too, such as a file a shell hands over as
// "<(command)".
Result<std::size_t> readUpTo(const FileHandle& file, void* into, std::size_t length);

// What the open file holds from its position, read up to `limit` bytes and
// one more: a result longer than `limit` tells the caller that the file is
// larger than it takes. For the small files that are read whole (the floor,
// a public key file, a manifest, a seal).
Result<std::string> readAtMost(const FileHandle& file, std::size_t limit);

// The size of the open file ("stat <path>: <reason>").
Result<std::uint64_t> fileSize(const FileHandle& file);

// The type and permission bits (st_mode) of the open file ("stat <path>:
// <reason>").
Result<mode_t> fileMode(const FileHandle& file);

// Makes the open file `size` bytes long with every block of it allocated on
// the disk, for a file that is then written through a mapping: a write into a
// mapped page that the disk has no room for ends the process (SIGBUS) instead
// of failing, so the room is claimed here, where running out is an error
// ("fallocate <path>: No space left on device"; on macOS the allocation is
// "preallocate <path>: <reason>" and the size "ftruncate <path>: <reason>").
// A file already that long or longer keeps its size.
Result<void> allocateFile(const FileHandle& file, std::uint64_t size);

// Sets the open file's length to `size` with ftruncate(2), claiming no blocks:
// a file grown this way reads as zeros where nothing was written, and takes
// room on the disk only as it is written ("ftruncate <path>: <reason>").
Result<void> setFileLength(const FileHandle& file, std::uint64_t size);

// Tells the system that the file will be read front to back, so it reads
// ahead generously. Only a hint: where the system has no such advice (macOS),
// nothing happens, and a refusal is not an error.
void adviseSequentialReads(const FileHandle& file);

// Waits until what was written to the file, and its own entry data (size,
// mode), are on the disk ("fsync <path>: <reason>"). On a folder it makes
// the folder's entries (files created, renamed in or out, removed) durable.
// On macOS this reaches the drive but not past the drive's own cache: see
// syncThroughCache.
Result<void> syncFile(const FileHandle& file);

// syncFile for the file or folder at `path`, opened for reading just for
// this ("open <path>: <reason>", "fsync <path>: <reason>").
Result<void> syncPath(std::string_view path);

// syncPath on each of `paths` in turn, up to the first failure: the folders
// whose entries one step changed.
Result<void> syncPaths(std::initializer_list<std::string_view> paths);

// syncFile, and then a barrier that makes the drive write out its cache, so
// that everything written before on that drive, not only this file, is on the
// medium. macOS's fsync stops at the drive's cache and only F_FULLFSYNC goes
// further; a file system that refuses it gets the plain fsync instead. On
// Linux fsync already asks the drive to flush its cache, so this is syncFile.
// It costs a cache flush of the whole drive, so callers issue one per
// commit of many files, not one per file.
Result<void> syncThroughCache(const FileHandle& file);

// syncThroughCache for the file or folder at `path`.
Result<void> syncPathThroughCache(std::string_view path);

// Closes the file and reports what close(2) said.
Result<void> closeFile(FileHandle& file);

// Creates `path` and its missing parents with `mode`, in one pass from the
// top: each step is given the whole path up to its component, so a path
// beyond the system's limit fails with the system's own error for the first
// step too long ("mkdir <that step>: File name too long"), after the steps
// before it were made. An existing folder, or a link to one, is success;
// anything else already at a step is an error.
Result<void> makeDirs(std::string_view path, mode_t mode);

// Removes `path` and everything below it. Links are removed as links, their
// targets stay. A missing path is success.
Result<void> removeTree(std::string_view path);

// Removes one file, link or empty folder.
Result<void> removeEntry(std::string_view path);

// Renames `from` to `to`. Unlike rename(2), an existing folder at `to` is an
// error even when it is empty; an existing file there is replaced.
Result<void> renamePath(std::string_view from, std::string_view to);

// Sets the permission bits of `path`, following links.
Result<void> changeMode(std::string_view path, mode_t mode);

// Sets the permission bits of the open file ("chmod <path>: <reason>"), so
// that they land on the file opened, whatever its name meanwhile names.
Result<void> changeMode(const FileHandle& file, mode_t mode);

// Makes a symbolic link at `path` holding `target`. Whatever stands at
// `path` stays as it is: a link there that already holds exactly `target` is
// success, anything else "symlink <path>: File exists".
Result<void> makeLink(std::string_view target, std::string_view path);

// The entries of a folder ("." and ".." left out), sorted by name byte for
// byte, each with its type as the listing reports it (a link as a link).
Result<std::vector<DirEntry>> listDir(std::string_view path);

// What a walk visitor asks for next.
enum class WalkStep { proceed, skipFolder, stop };

// One visited entry: its path, its type (meaningful only without an error),
// and the error met while looking at it or while reading its names.
struct WalkEntry {
  std::string_view path;
  EntryType type;
  const Error* error;
};

// Walks the tree under `root` depth first without following links: `root`
// first, then each folder's entries in ascending byte order, each folder's
// contents right after it. A folder's names are read before it is visited, so
// a read failure arrives with the folder itself. skipFolder on a folder does
// not enter it (on `root`, ends the walk; on anything else, it is proceed);
// stop ends the walk at once.
void walkTree(std::string_view root, const std::function<WalkStep(const WalkEntry&)>& visit);

// Creates a new, empty folder (mode 0700) with a name that starts with
// `prefix` in the system's temporary folder (TMPDIR when set, else /tmp) and
// returns its path.
Result<std::string> makeTempDir(std::string_view prefix);

}  // namespace virelune
