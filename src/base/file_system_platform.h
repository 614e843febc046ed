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

}  // namespace virelune
