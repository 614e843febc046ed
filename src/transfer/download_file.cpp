#include "transfer/download_file.h"

#include "transfer/resumable_download.h"

namespace virelune {

Result<DownloadedFile> downloadToFile(std::string_view url, std::string_view dest, const DownloadOptions& options) {
  return downloadWithRetries(url, dest, options);
}

Result<void> downloadFile(std::string_view url, std::string_view dest, std::string_view pin,
                          std::optional<std::uint64_t> size) {
  Result<DownloadedFile> downloaded = downloadToFile(url, dest, DownloadOptions{.pin = pin, .size = size});
  if (!downloaded) return std::unexpected(downloaded.error());
  return {};
}

Result<void> downloadComponent(const DownloadIdentity& line, std::string_view dest) {
  Result<DownloadedFile> downloaded =
      downloadToFile(line.url, dest, DownloadOptions{.pin = line.pin, .size = line.size, .identity = line});
  if (!downloaded) return std::unexpected(downloaded.error());
  return {};
}

Result<std::optional<RangedSource>> downloadComponentOrRanges(const DownloadIdentity& line, std::string_view dest) {
  Result<DownloadedFile> downloaded = downloadToFile(
      line.url, dest, DownloadOptions{.pin = line.pin, .size = line.size, .identity = line, .rangesWanted = true});
  if (!downloaded) return std::unexpected(downloaded.error());
  return std::move(downloaded->ranged);
}

}  // namespace virelune
