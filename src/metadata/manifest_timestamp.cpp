#include "metadata/manifest_timestamp.h"

#include <fcntl.h>

#include <string>

#include "base/file_system.h"
#include "base/scope_guard.h"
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
  const std::string tmp = std::string(path) + ".tmp";
  Result<FileHandle> file = openFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!file) return std::unexpected(file.error());
  bool placed = false;
  ScopeGuard dropTemporary([&] {
    if (!placed) (void)removeEntry(tmp);
  });
  if (auto wrote = writeAll(*file, std::to_string(timestamp) + "\n"); !wrote) return wrote;
  // On disk before the rename, so the new name never points at a file whose
  // content a crash could still lose.
  if (auto synced = syncFile(*file); !synced) return synced;
  if (auto closed = closeFile(*file); !closed) return closed;
  if (auto renamed = renamePath(tmp, path); !renamed) return renamed;
  placed = true;
  return {};
}

}  // namespace virelune
