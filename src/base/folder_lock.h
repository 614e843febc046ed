#pragma once
// An exclusive advisory lock on a folder, so that only one process at a time
// works below it.
//
// The lock is taken with flock(2) on a descriptor of the folder itself: no
// lock file appears, and the system drops the lock when that descriptor is
// closed or the process ends in any way, SIGKILL included, so a dead holder
// never holds up the next process. The descriptor is close-on-exec, so a
// program started while the lock is held (the game) never inherits it.

#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/file_system.h"

namespace virelune {

// The flock(2) call, passed in so that tests can stand in a file system that
// refuses locks; the run's lockFolder uses the system's own.
using FlockCall = std::function<int(int fd, int operation)>;

// Locks the folder `path`. When another process holds the lock, calls
// `beforeWaiting` once and then waits for it, without a time limit. On
// success the lock is held, for as long as the returned handle lives, on the
// folder that is at `path` when this returns: when the folder locked was
// moved away or replaced meanwhile, the one at `path` now is locked instead
// (waiting again if need be, without a second `beforeWaiting`), and when
// nothing is left at `path`, a folder is made there again (mode 0755 before
// the umask, with any missing parents) and locked. Fails when the folder
// cannot be opened ("open <path>: <reason>"), the file system will not lock
// it ("flock <path>: <reason>") or it cannot be made again ("mkdir ...");
// no lock is held then.
Result<FileHandle> lockFolder(std::string_view path, const std::function<void()>& beforeWaiting);
Result<FileHandle> lockFolder(std::string_view path, const std::function<void()>& beforeWaiting,
                              const FlockCall& flockCall);

}  // namespace virelune
