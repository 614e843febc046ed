#pragma once
// What file_system.cpp asks of the platform's own file (file_system_posix.cpp
// or file_system_darwin.cpp, whichever CMake picks), for the calls whose
// checks every platform shares.

#include <sys/types.h>

#include "base/error.h"
#include "base/file_system.h"

namespace virelune {

// Claims the blocks of the first `length` bytes (more than 0) of `file`, as
// allocateFile promises; the length has passed allocateFile's checks.
Result<void> claimBlocks(const FileHandle& file, off_t length);

// Makes `made` (a file just created fresh, empty, open for reading and
// writing) a clone of `source`, keeping the permission bits `made` was
// created with: true when it now shares the source's blocks (`made` may then
// be a new descriptor for the same name), false when the file system makes no
// clone there (`made` is then still an empty file of that name, ready for a
// copy). Any other failure is the file system's error.
Result<bool> cloneInto(const FileHandle& source, FileHandle& made);

// Removes the extended attributes (and, where the system has them, the file
// flags) of `file`, best effort: some attributes are the system's own and
// cannot be removed by anyone, and none of them is part of the data.
void clearFileMetadata(const FileHandle& file);

}  // namespace virelune
