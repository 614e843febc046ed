#pragma once
// Extraction of a ZIP archive's files into a folder.

#include <string_view>

#include "base/error.h"

namespace virelune {

// Writes every file entry of the archive at `zipPath` below `destDir`, in the
// archive's central-directory order, and returns the first error met. Folder
// entries create nothing; names are cleaned lexically and any name that still
// holds ".." is refused with "zip contains invalid path: <stored name>", so
// nothing is ever written outside `destDir`. Files are created or truncated
// with mode 0666 before the umask; nothing of the archive's metadata is
// applied. Each entry's size and CRC-32 are verified while it is copied.
// Nothing written is removed after a failure.
Result<void> unzip(std::string_view zipPath, std::string_view destDir);

}  // namespace virelune
