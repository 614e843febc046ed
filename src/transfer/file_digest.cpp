#include "transfer/file_digest.h"

#include <string>

#include "base/file_system.h"

namespace virelune {

Result<Sha256Digest> fileDigest(std::string_view path) {
  Result<FileHandle> file = openRegularFile(path);
  if (!file) return std::unexpected(file.error());
  adviseSequentialReads(*file);
  Sha256 hasher;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const Result<std::size_t> got = readUpTo(*file, buffer.data(), buffer.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    hasher.update(std::string_view(buffer.data(), *got));
  }
  return hasher.finish();
}

}  // namespace virelune
