#pragma once
// The console's progress line of a download: "\rDownloading... N%" while the
// bytes come, at most every 200 ms, then "\rDownloading... 100%\n" once they
// are all in. A whole-file download and a fetch of an archive's ranges show
// the same line.
//
// Owns: when the line was last shown.

#include <chrono>
#include <cstdint>

#include "base/console.h"

namespace virelune {

struct ProgressLine {
  ConsoleSink sink;
  std::chrono::steady_clock::time_point lastShown = std::chrono::steady_clock::now();
};

// Shows `done` of `total` bytes as a whole percentage, rounded down, once
// 200 ms have passed since the line was made or last shown; nothing while
// the total is unknown (0 or less).
void showProgress(ProgressLine& line, std::int64_t done, std::int64_t total);

// Ends the line: "\rDownloading... 100%\n" when a total was known, else
// "Download complete.\n".
void endProgress(const ProgressLine& line, bool totalKnown);

}  // namespace virelune
