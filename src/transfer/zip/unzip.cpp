#include "transfer/zip/unzip.h"

#include <fcntl.h>

#include <memory>
#include <span>
#include <string>

#include "base/file_system.h"
#include "base/flush_sink.h"
#include "base/paths.h"
#include "transfer/zip/zip_entry_stream.h"
#include "transfer/zip/zip_reader.h"

namespace virelune {
namespace {

// Decoded data goes to the file in pieces of this size: large enough that
// the write calls cost little, small enough that memory stays flat whatever
// the archive holds.
constexpr std::size_t copyChunk = 256 * 1024;

}  // namespace

Result<std::string> extractedPath(std::string_view destDir, std::string_view name) {
  // Cleaning lets "a/../b" through as "b" and keeps a rooted name below the
  // root; any ".." left (even inside a name such as "x..y") is refused, so
  // no name can reach outside the destination.
  const std::string rel = cleanPath(name);
  if (rel.find("..") != std::string::npos) return fail("zip contains invalid path: " + std::string(name));
  // An empty destination is the current folder; joined as is, a rooted entry
  // name would land at the file system's root instead.
  const std::string_view base = destDir.empty() ? std::string_view(".") : destDir;
  return cleanPath(std::string(base) + "/" + rel);
}

namespace {

// Writes the archive's files below `destDir`; with `install`, through it:
// each folder made and each file written is remembered there and its flush
// handed over, and the tree is flushed before this returns.
Result<void> extract(std::string_view zipPath, std::string_view destDir, const CancelFlag* cancel,
                     InstallTransaction* install) {
  Result<ZipArchive> zip = openArchive(zipPath);
  if (!zip) return std::unexpected(zip.error());

  const auto chunk = std::make_unique_for_overwrite<char[]>(copyChunk);
  const std::span<char> buffer(chunk.get(), copyChunk);
  // The parent folder of the previous file: entries of one folder usually
  // follow each other, and a folder made here is never removed meanwhile.
  std::string madeDir;

  const std::uint64_t count = entryCount(*zip);
  for (std::uint64_t index = 0; index < count; ++index) {
    if (cancelRequested(cancel)) return fail(cancelledCause);
    Result<EntryInfo> entry = entryInfo(*zip, index);
    if (!entry) return std::unexpected(entry.error());
    if (entry->folder) continue;

    Result<std::string> full = extractedPath(destDir, entry->name);
    if (!full) return std::unexpected(full.error());

    const std::string parent = parentPath(*full);
    if (parent != madeDir) {
      if (auto made = install ? install->makeDirs(parent, 0755) : makeDirs(parent, 0755); !made) return made;
      madeDir = parent;
    }

    // The stream is declared first so that the file is closed before it.
    Result<EntryStream> stream = openEntry(*zip, index);
    if (!stream) return std::unexpected(stream.error());
    Result<FileHandle> file = openFile(*full, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (!file) return std::unexpected(file.error());
    for (;;) {
      if (cancelRequested(cancel)) return fail(cancelledCause);
      Result<std::size_t> got = readEntry(*stream, buffer);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
      if (auto wrote = writeAll(*file, std::string_view(buffer.data(), *got)); !wrote) return wrote;
    }
    if (install) install->wroteFile(std::move(*file));
  }
  if (!install) return {};
  // Every entry is in place by now; which folder is flushed first does not
  // matter, only that each flush comes after its folder's last change.
  return install->flushWithin(destDir.empty() ? std::string_view(".") : destDir);
}

}  // namespace

Result<void> unzip(std::string_view zipPath, std::string_view destDir, InstallTransaction& install,
                   const CancelFlag* cancel) {
  return extract(zipPath, destDir, cancel, &install);
}

Result<void> unzip(std::string_view zipPath, std::string_view destDir, const CancelFlag* cancel,
                   Durability durability) {
  if (durability == Durability::unflushed) return extract(zipPath, destDir, cancel, nullptr);
  // Declared before the transaction that hands it files, so that a failed
  // extraction still waits for the flushes under way before the files go.
  DiskFlushes flushes;
  InstallTransaction install(flushes, std::string(destDir));
  return extract(zipPath, destDir, cancel, &install);
}

}  // namespace virelune
