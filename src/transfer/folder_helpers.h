#pragma once
// Small folder operations of the file system that the component updaters
// build on.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace virelune {

// Replaces whatever is at `path` by an empty folder (mode 0755 before the
// umask), creating missing parents. A link at `path` is removed as a link, its
// target untouched; a dangling link is left alone, so the creation fails on it.
Result<void> resetDir(std::string_view path);

// Sets `mode` on every entry directly in `dir` that the listing does not
// report as a folder (following links for the change), in name order, and
// stops at the first failure. Subfolders are not entered.
Result<void> chmodDirFiles(std::string_view dir, mode_t mode);

}  // namespace virelune
