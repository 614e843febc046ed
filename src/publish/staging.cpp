#include "publish/staging.h"

#include <fcntl.h>

#include <algorithm>

#include "base/file_system.h"
#include "base/paths.h"
#include "transfer/sha256.h"

namespace virelune {

Staging::~Staging() {
  if (committed_) return;
  // `out` was empty: everything in it is ours.
  if (Result<std::vector<DirEntry>> entries = listDir(out_)) {
    for (const DirEntry& entry : *entries) (void)removeTree(joinPath({out_, entry.name}));
  }
  if (madeOut_) (void)removeEntry(out_);
}

Result<std::string> Staging::place(std::string_view relative) {
  const std::string final = joinPath({out_, relative});
  if (Result<void> made = makeDirs(parentPath(final), 0755); !made) return std::unexpected(made.error());
  const std::string temporary = final + ".partial";
  renames_.push_back({temporary, final});
  return temporary;
}

void Staging::forget(const std::string& temporary) {
  std::erase_if(renames_, [&](const auto& rename) { return rename.first == temporary; });
  (void)removeEntry(temporary);
}

Result<void> Staging::commit() {
  std::vector<std::string> folders;
  for (const auto& [temporary, final] : renames_) {
    if (Result<void> synced = syncPath(temporary); !synced) return synced;
    if (Result<void> renamed = renamePath(temporary, final); !renamed) return renamed;
    const std::string folder = parentPath(final);
    if (std::ranges::find(folders, folder) == folders.end()) folders.push_back(folder);
  }
  for (const std::string& folder : folders) {
    if (Result<void> synced = syncPath(folder); !synced) return synced;
  }
  committed_ = true;
  return {};
}

Result<WrittenFile> copyHashed(const std::string& from, const std::string& to, const CancelFlag* cancel) {
  Result<FileHandle> in = openRegularFile(from);
  if (!in) return std::unexpected(in.error());
  adviseSequentialReads(*in);
  Result<FileHandle> out = createFresh(to, O_WRONLY, 0644);
  if (!out) return std::unexpected(out.error());
  Sha256 hash;
  std::string buffer(1 << 20, '\0');
  std::uint64_t size = 0;
  for (;;) {
    if (cancelRequested(cancel)) return fail(cancelledCause);
    Result<std::size_t> n = readUpTo(*in, buffer.data(), buffer.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    const std::string_view piece(buffer.data(), *n);
    hash.update(piece);
    size += *n;
    if (Result<void> w = writeAll(*out, piece); !w) return std::unexpected(w.error());
  }
  if (Result<void> closed = closeFile(*out); !closed) return std::unexpected(closed.error());
  return WrittenFile{size, toHex(hash.finish())};
}

}  // namespace virelune
