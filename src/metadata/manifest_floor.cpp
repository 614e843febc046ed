#include "metadata/manifest_floor.h"

#include <fcntl.h>

#include <string>

#include "base/durable_file.h"
#include "base/file_system.h"
#include "base/text.h"
#include "metadata/manifest.h"
#include "metadata/signature_failure.h"

namespace virelune {
namespace {

// Far more than the two lines ever take, white space and all; a longer file
// is not a floor this launcher wrote, and reading one byte more tells it.
constexpr std::size_t floorFileLimit = 4096;

// The floor that `text` spells, or none when it spells none.
std::optional<ManifestFloor> floorOf(std::string_view text) {
  const std::size_t firstEnd = text.find('\n');
  const std::optional<std::uint64_t> timestamp = parseDecimal(trimSpace(text.substr(0, firstEnd)));
  if (!timestamp) return std::nullopt;
  ManifestFloor floor{*timestamp, {}};
  const std::string_view rest =
      firstEnd == std::string_view::npos ? std::string_view() : trimSpace(text.substr(firstEnd + 1));
  if (rest.empty()) return floor;
  // The hash is written as a pin is, and read as one.
  floor.sha256 = pinDigits(rest);
  if (floor.sha256.empty()) return std::nullopt;
  return floor;
}

}  // namespace

Result<std::optional<ManifestFloor>> loadManifestFloor(std::string_view path) {
  const auto unreadable = [&] { return signatureFailure("unreadable floor " + std::string(path)); };
  Result<FileHandle> file = openRegularFile(path);
  if (!file) {
    if (file.error().kind == ErrorKind::notFound) return std::optional<ManifestFloor>();
    return unreadable();
  }
  const Result<std::string> text = readAtMost(*file, floorFileLimit);
  if (!text || text->size() > floorFileLimit) return unreadable();
  std::optional<ManifestFloor> floor = floorOf(*text);
  if (!floor) return unreadable();
  return floor;
}

Result<void> saveManifestFloor(std::string_view path, const ManifestFloor& floor) {
  std::string text = std::to_string(floor.timestamp) + "\n";
  if (!floor.sha256.empty()) text += std::string(pinLabel) + floor.sha256 + "\n";
  // Replaced whole and flushed: a floor lost or emptied by a power cut would
  // let an older signed manifest back in.
  return replaceFile(path, text, 0644);
}

}  // namespace virelune
