#pragma once
// Finding the application bundle in an unpacked setup archive.

#include <string>
#include <string_view>

#include "base/cancel_flag.h"
#include "base/error.h"

namespace virelune {

// The folder where archivers on macOS keep AppleDouble copies ("._<name>") of
// the archived tree. It mirrors the tree's folders, so it holds a shadow of
// the bundle that must never be taken for the bundle itself.
inline constexpr std::string_view appleDoubleFolder = "__MACOSX";

// The last folder named exactly `appName` in a walk of `root` (ascending byte
// order, links never followed, a matching folder never entered), except inside
// folders named "__MACOSX": archivers on macOS put AppleDouble shadows of the
// archived tree there, including a "<appName>" folder of "._" files that would
// otherwise win as the last match. Any error met during the walk is returned,
// even after a match; no match is "setup archive missing <appName>". A raised
// `cancel` flag, seen at each entry, ends the search with "interrupted".
Result<std::string> findAppBundle(std::string_view root, std::string_view appName, const CancelFlag* cancel = nullptr);

}  // namespace virelune
