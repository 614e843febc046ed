#pragma once
// Streams one URL into a local file, with a progress line on the console.

#include <string_view>

#include "base/error.h"

namespace virelune {

// Fetches `url` and writes its body to `dest`, created or truncated (mode
// 0666 before the umask) once the server answered with a status below 400.
// Prints "\rDownloading... N%" at most every 200 ms while a length is known,
// then "\rDownloading... 100%\n", or "Download complete.\n" without a length.
// A status of 400 or more fails with "download failed: <status text>". Nothing
// is deleted on failure: `dest` keeps what was written.
Result<void> downloadFile(std::string_view url, std::string_view dest);

}  // namespace virelune
