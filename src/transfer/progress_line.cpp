#include "transfer/progress_line.h"

#include <string>

namespace virelune {
namespace {

constexpr auto progressInterval = std::chrono::milliseconds(200);

}  // namespace

void showProgress(ProgressLine& line, std::int64_t done, std::int64_t total) {
  const auto now = std::chrono::steady_clock::now();
  if (total <= 0 || now - line.lastShown <= progressInterval) return;
  // Double precision keeps the product clear of overflow for any size;
  // the conversion truncates toward zero, so 99.9% shows as 99.
  const int percent = static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(total));
  line.sink("\rDownloading... " + std::to_string(percent) + "%");
  line.lastShown = now;
}

void endProgress(const ProgressLine& line, bool totalKnown) {
  line.sink(totalKnown ? "\rDownloading... 100%\n" : "Download complete.\n");
}

}  // namespace virelune
