#pragma once
// Three small folder operations the component updaters build on.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/cancel_flag.h"
#include "base/error.h"

namespace virelune {

// The folder where archivers on macOS keep AppleDouble copies ("._<name>") of
// the archived tree. It mirrors the tree's folders, so it holds a shadow of
// the bundle that must never be taken for the bundle itself.
inline constexpr std::string_view appleDoubleFolder = "__MACOSX";

// Replaces whatever is at `path` by an empty folder (mode 0755 before the
// umask), creating missing parents. A link at `path` is removed as a link, its
// target untouched; a dangling link is left alone, so the creation fails on it.
Result<void> resetDir(std::string_view path);

// The last folder named exactly `appName` in a walk of `root` (ascending byte
// order, links never followed, a matching folder never entered), except inside
// folders named "__MACOSX": archivers on macOS put AppleDouble shadows of the
// archived tree there, including a "<appName>" folder of "._" files that would
// otherwise win as the last match. Any error met during the walk is returned,
// even after a match; no match is "setup archive missing <appName>". A raised
// `cancel` flag, seen at each entry, ends the search with "interrupted".
Result<std::string> findAppBundle(std::string_view root, std::string_view appName,
                                  const CancelFlag* cancel = nullptr);

// Sets `mode` on every entry directly in `dir` that the listing does not
// report as a folder (following links for the change), in name order, and
// stops at the first failure. Subfolders are not entered.
Result<void> chmodDirFiles(std::string_view dir, mode_t mode);

// Flushes to the disk every entry directly in `dir` that the listing reports
// as a plain file, with its mode (after chmodDirFiles, so that a power cut
// cannot take the bundle's programs back to not executable), in name order,
// and stops at the first failure. A missing `dir` has nothing to flush.
Result<void> syncDirFiles(std::string_view dir);

}  // namespace virelune
