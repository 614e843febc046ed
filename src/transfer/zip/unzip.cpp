#include "transfer/zip/unzip.h"

#include <fcntl.h>

#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "base/file_system.h"
#include "base/flush_queue.h"
#include "base/paths.h"
#include "transfer/zip/zip_entry_stream.h"
#include "transfer/zip/zip_reader.h"

namespace virelune {
namespace {

// Decoded data goes to the file in pieces of this size: large enough that
// the write calls cost little, small enough that memory stays flat whatever
// the archive holds.
constexpr std::size_t copyChunk = 256 * 1024;

// Adds `folder` and every folder above it, up to and with `top`, to
// `changed`: each of them received an entry when a file was written in
// `folder`. A folder already there has its parents there too.
void noteChangedFolders(std::set<std::string>& changed, std::string folder, const std::string& top) {
  for (;;) {
    const bool isTop = folder == top;
    if (!changed.insert(folder).second || isTop) return;
    std::string up = parentPath(folder);
    if (up == folder) return;  // the file system's root, above any destination
    folder = std::move(up);
  }
}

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

Result<void> unzip(std::string_view zipPath, std::string_view destDir, const CancelFlag* cancel,
                   Durability durability) {
  Result<ZipArchive> zip = openArchive(zipPath);
  if (!zip) return std::unexpected(zip.error());

  const auto chunk = std::make_unique_for_overwrite<char[]>(copyChunk);
  const std::span<char> buffer(chunk.get(), copyChunk);
  // The parent folder of the previous file: entries of one folder usually
  // follow each other, and a folder made here is never removed meanwhile.
  std::string madeDir;

  // Declared before any file it takes over, so that a failed extraction
  // still waits for the flushes under way before the files they use go.
  std::optional<FlushQueue> flushes;
  if (durability == Durability::flushed) flushes.emplace();
  // Every folder that received an entry: the files' folders and each one
  // above them up to the destination, flushed once the last file is in.
  const std::string top = cleanPath(destDir.empty() ? std::string_view(".") : destDir);
  std::set<std::string> changedFolders;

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
      if (auto made = makeDirs(parent, 0755); !made) return made;
      madeDir = parent;
      if (flushes) noteChangedFolders(changedFolders, parent, top);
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
    if (flushes) flushes->flushFile(std::move(*file));
  }
  if (!flushes) return {};
  // Every entry is in place by now; which folder is flushed first does not
  // matter, only that each flush comes after its folder's last change.
  for (const std::string& folder : changedFolders) flushes->flushFolder(folder);
  return flushes->wait();
}

}  // namespace virelune
