#include "metadata/manifest_timestamp.h"

#include <fcntl.h>

#include <string>

#include "base/durable_file.h"
#include "base/file_system.h"
#include "base/text.h"

namespace virelune {

std::optional<std::uint64_t> loadManifestTimestamp(std::string_view path) {
  Result<FileHandle> file = openFile(path, O_RDONLY, 0);
  if (!file) return std::nullopt;
  // Twenty digits and a line feed at most; a longer file cannot be valid,
  // so reading one byte more is enough to tell.
  char buffer[22];
  const Result<std::size_t> length = readUpTo(*file, buffer, sizeof buffer);
  if (!length) return std::nullopt;
  const std::string_view text(buffer, *length);
  if (!text.ends_with('\n')) return std::nullopt;
  return parseDecimal(text.substr(0, text.size() - 1));
}

Result<void> saveManifestTimestamp(std::string_view path, std::uint64_t timestamp) {
  // Replaced whole and flushed: a floor lost or emptied by a power cut would
  // let an older signed manifest back in.
  return replaceFile(path, std::to_string(timestamp) + "\n", 0644);
}

}  // namespace virelune
