#include "transfer/download_file.h"

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/console.h"
#include "base/file_system.h"
#include "base/text.h"
#include "transfer/https/https_client.h"
#include "transfer/sha256.h"

namespace virelune {
namespace {

constexpr std::size_t bufferSize = 32768;
constexpr auto progressInterval = std::chrono::milliseconds(200);

void showProgress(const ConsoleSink& progress, std::int64_t written, std::int64_t total) {
  // Double precision keeps the product clear of overflow for any size;
  // the conversion truncates toward zero, so 99.9% shows as 99.
  const int percent = static_cast<int>(static_cast<double>(written) * 100.0 / static_cast<double>(total));
  progress("\rDownloading... " + std::to_string(percent) + "%");
}

}  // namespace

Result<DownloadedFile> downloadToFile(std::string_view url, std::string_view dest, const DownloadOptions& options) {
  Result<HttpsResponse> response = httpsGet(url, HttpsOptions{options.cancel});
  if (!response) return std::unexpected(response.error());
  if (response->status >= 400) return fail("download failed: " + response->statusText);

  const auto tooLong = [&] {
    return fail("download failed: " + quotedText(url) + " is longer than the manifest's " +
                std::to_string(*options.size) + " bytes");
  };
  const std::int64_t total = response->contentLength;
  // A length announced past the manifest's fails before anything is made.
  if (options.size && total >= 0 && static_cast<std::uint64_t>(total) > *options.size) return tooLong();

  // Declared after the response, so the file is closed before the body. The
  // name is ours: whatever stands there goes, and it is never written
  // through.
  Result<FileHandle> file = createFresh(dest, O_RDWR, 0666);
  if (!file) return std::unexpected(file.error());

  std::int64_t written = 0;
  const auto buffer = std::make_unique_for_overwrite<char[]>(bufferSize);
  auto lastPrint = std::chrono::steady_clock::now();
  // Hashed on the way to the disk, so checking a pin costs no second read.
  std::optional<Sha256> hash;
  if (!options.pin.empty() || options.hashBody) hash.emplace();
  for (;;) {
    const BodyRead read = readBody(*response, std::span<char>(buffer.get(), bufferSize));
    if (read.count > 0) {
      // The bytes past the manifest's length are never written: a host that
      // sends without end fills no disk.
      if (options.size && read.count > *options.size - static_cast<std::uint64_t>(written)) {
        (void)closeFile(*file);
        (void)removeEntry(dest);
        return tooLong();
      }
      if (auto wrote = writeAll(*file, std::string_view(buffer.get(), read.count)); !wrote) {
        return std::unexpected(wrote.error());
      }
      if (hash) hash->update(std::string_view(buffer.get(), read.count));
      written += static_cast<std::int64_t>(read.count);
      const auto now = std::chrono::steady_clock::now();
      if (total > 0 && now - lastPrint > progressInterval) {
        showProgress(options.progress, written, total);
        lastPrint = now;
      }
    }
    if (read.outcome == BodyRead::Outcome::end) break;
    if (read.outcome == BodyRead::Outcome::failed) return std::unexpected(read.error);
  }
  // A body that ends short of the manifest's length is a cut transfer,
  // whatever the response announced.
  if (options.size && static_cast<std::uint64_t>(written) < *options.size) return fail(std::string(unexpectedEof));
  options.progress(total > 0 ? "\rDownloading... 100%\n" : "Download complete.\n");
  DownloadedFile delivered{written, response->contentEncoding, {}};
  if (!hash) return delivered;
  const Sha256Digest digest = hash->finish();
  if (!options.pin.empty() && !sameDigest(options.pin, digest)) {
    // The one failed download whose file does not stay for the next attempt
    // to overwrite: a file known to be wrong is worth nothing, and it may be
    // large. Its removal never changes the result.
    (void)removeEntry(dest);
    return fail("download failed: sha256 of " + quotedText(url) + " does not match the manifest");
  }
  delivered.sha256 = toHex(digest);
  return delivered;
}

Result<void> downloadFile(std::string_view url, std::string_view dest, std::string_view pin,
                          std::optional<std::uint64_t> size) {
  Result<DownloadedFile> downloaded = downloadToFile(url, dest, DownloadOptions{.pin = pin, .size = size});
  if (!downloaded) return std::unexpected(downloaded.error());
  return {};
}

}  // namespace virelune
