#pragma once
// Streams one URL into a local file, with a progress line on the console.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/cancel_flag.h"
#include "base/console.h"
#include "base/error.h"

namespace virelune {

// Fetches `url` and writes its body to `dest`, created or truncated (mode
// 0666 before the umask) once the server answered with a status below 400.
// Prints "\rDownloading... N%" at most every 200 ms while a length is known,
// then "\rDownloading... 100%\n", or "Download complete.\n" without a length.
// A status of 400 or more fails with "download failed: <status text>". Nothing
// is deleted on failure: `dest` keeps what was written.
Result<void> downloadFile(std::string_view url, std::string_view dest);

// How a download other than the launcher's own runs.
struct DownloadOptions {
  // Where the progress text goes.
  ConsoleSink progress = writeConsole;
  // When raised, the request or the body read under way fails with the
  // cause "interrupted" (see HttpsOptions).
  const CancelFlag* cancel = nullptr;
};

// What a download delivered.
struct DownloadedFile {
  std::int64_t size = 0;        // bytes written to `dest`
  std::string contentEncoding;  // the response's Content-Encoding, "" when none
};

// downloadFile with `options`, telling what was delivered.
Result<DownloadedFile> downloadToFile(std::string_view url, std::string_view dest, const DownloadOptions& options);

}  // namespace virelune
