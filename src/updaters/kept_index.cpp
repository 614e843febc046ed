#include "updaters/kept_index.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "base/paths.h"
#include "base/text.h"
#include "transfer/sha256.h"
#include "transfer/zip/archive_plan.h"
#include "transfer/zip/crc32.h"
#include "updaters/install_check.h"

namespace virelune {
namespace {

// Whether `path` is `folder` or lies below it (both relative and cleaned).
bool within(std::string_view path, std::string_view folder) {
  return folder == "." || path == folder ||
         (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

// `path` relative to `top` (which it lies within), "." for `top` itself.
std::string below(std::string_view path, std::string_view top) {
  if (top == ".") return std::string(path);
  if (path == top) return ".";
  return std::string(path.substr(top.size() + 1));
}

// How the entries below one folder of an extraction become a kept index.
struct KeptScope {
  std::string_view top;       // the folder, relative to the destination ("." for all of it)
  std::string_view left;      // a folder below `top` left out with everything in it, empty for none
  std::string_view programs;  // files directly in it are 755, empty for none
};

bool directlyIn(std::string_view path, std::string_view folder) {
  return !folder.empty() && path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/' &&
         path.find('/', folder.size() + 1) == std::string_view::npos;
}

// The kept index of `entries` (what stands on the disk, in the order it was
// made, paths relative to the destination) within `scope`.
std::optional<ArchiveIndex> keptIndexOf(const std::vector<IndexEntry>& entries, const KeptScope& scope) {
  // By place: a later entry for a place replaces an earlier one, as it does
  // on the disk. The lines come out in byte order of their paths.
  std::map<std::string, IndexEntry> kept;
  const auto take = [&](std::string_view place) -> std::optional<std::string> {
    if (!within(place, scope.top)) return std::nullopt;
    std::string path = below(place, scope.top);
    if (path == "." || (!scope.left.empty() && within(path, scope.left))) return std::nullopt;
    return path;
  };
  for (const IndexEntry& made : entries) {
    if (made.kind == IndexEntry::Kind::folder) continue;
    std::optional<std::string> path = take(made.path);
    if (!path) continue;
    IndexEntry entry = made;
    if (entry.kind == IndexEntry::Kind::file && directlyIn(*path, scope.programs)) entry.mode = 0755;
    entry.path = *path;
    kept.insert_or_assign(std::move(*path), std::move(entry));
  }
  // Only a folder that something kept lies below is sure to stand on the
  // disk: a folder entry of an extraction makes nothing itself.
  std::map<std::string, IndexEntry> folders;
  for (const IndexEntry& made : entries) {
    if (made.kind != IndexEntry::Kind::folder) continue;
    std::optional<std::string> path = take(made.path);
    if (!path || kept.contains(*path)) continue;
    const std::string prefix = *path + "/";
    const auto next = kept.lower_bound(prefix);
    if (next == kept.end() || !next->first.starts_with(prefix)) continue;
    IndexEntry entry = made;
    entry.path = *path;
    folders.insert_or_assign(std::move(*path), std::move(entry));
  }
  kept.merge(folders);

  ArchiveIndex index;
  index.entries.reserve(kept.size());
  for (auto& [path, entry] : kept) {
    if (!isIndexableText(path)) return std::nullopt;
    if (entry.kind == IndexEntry::Kind::link && !isIndexableText(entry.target)) return std::nullopt;
    index.entries.push_back(std::move(entry));
  }
  return index;
}

// What an extraction made, as index entries relative to its destination,
// in the order made: the files (as created), then the links.
std::vector<IndexEntry> madeBy(const ExtractedArchive& extracted) {
  std::vector<IndexEntry> made;
  made.reserve(extracted.files.size() + extracted.plan.links.size() + extracted.folders.size());
  for (const ExtractedFile& file : extracted.files) {
    IndexEntry entry;
    entry.kind = IndexEntry::Kind::file;
    entry.mode = indexedMode(file.mode);
    entry.size = file.size;
    entry.crc32 = file.crc32;
    entry.sha256 = file.sha256;
    entry.path = file.path;
    made.push_back(std::move(entry));
  }
  for (const PlannedLink& link : extracted.plan.links) {
    IndexEntry entry;
    entry.kind = IndexEntry::Kind::link;
    entry.target = link.target;
    entry.path = link.path;
    made.push_back(std::move(entry));
  }
  for (const std::string& place : extracted.folders) {
    IndexEntry entry;
    entry.kind = IndexEntry::Kind::folder;
    entry.path = place;
    made.push_back(std::move(entry));
  }
  return made;
}

}  // namespace

std::optional<ArchiveIndex> setupKeptIndex(const ExtractedArchive& extracted, std::string_view bundle,
                                           std::string_view programs) {
  const std::string top = cleanPath(bundle);
  return keptIndexOf(madeBy(extracted), KeptScope{top, bundleGameFolder, programs});
}

std::optional<ArchiveIndex> bundleKeptIndex(const ArchiveIndex& staged, std::string_view bundle,
                                            std::string_view programs) {
  const std::string top = cleanPath(bundle);
  return keptIndexOf(staged.entries, KeptScope{top, bundleGameFolder, programs});
}

std::optional<ArchiveIndex> audioKeptIndex(const ExtractedArchive& extracted) {
  return keptIndexOf(madeBy(extracted), KeptScope{".", {}, {}});
}

std::optional<ArchiveIndex> fileKeptIndex(std::string_view path, std::uint64_t size, std::uint32_t crc32,
                                          std::string_view sha256) {
  if (!isIndexableText(path)) return std::nullopt;
  IndexEntry entry;
  entry.kind = IndexEntry::Kind::file;
  entry.mode = 0644;
  entry.size = size;
  entry.crc32 = crc32;
  entry.sha256 = std::string(sha256);
  entry.path = std::string(path);
  return ArchiveIndex{{std::move(entry)}};
}

Result<FileFacts> readFileFacts(std::string_view path, std::string_view knownSha256) {
  Result<FileHandle> file = openRegularFile(path);
  if (!file) return std::unexpected(file.error());
  adviseSequentialReads(*file);
  std::optional<Sha256> hasher;
  if (knownSha256.empty()) hasher.emplace();
  FileFacts facts;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const Result<std::size_t> got = readUpTo(*file, buffer.data(), buffer.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    facts.size += *got;
    facts.crc32 = updateCrc32(facts.crc32, reinterpret_cast<const unsigned char*>(buffer.data()), *got);
    if (hasher) hasher->update(std::string_view(buffer.data(), *got));
  }
  facts.sha256 = hasher ? toHex(hasher->finish()) : lowerCase(knownSha256);
  return facts;
}

std::optional<ArchiveIndex> readKeptIndex(std::string_view path) {
  // Never through a link, never waiting on a FIFO: only a plain file of
  // our own is an index.
  Result<FileHandle> file = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (!file) return std::nullopt;
  const Result<mode_t> mode = fileMode(*file);
  if (!mode || !S_ISREG(*mode)) return std::nullopt;
  const Result<std::string> text = readAtMost(*file, maxIndexBytes);
  if (!text || text->size() > maxIndexBytes) return std::nullopt;
  Result<ArchiveIndex> index = parseIndex(*text);
  if (!index) return std::nullopt;
  for (const IndexEntry& entry : index->entries) {
    const Result<std::string> place = entryPath(entry.path);
    if (!place || *place != entry.path || *place == ".") return std::nullopt;
  }
  return std::move(*index);
}

Result<void> writeKeptIndex(InstallTransaction& install, std::string_view path, const ArchiveIndex& index) {
  return install.placeFile(path, formatIndex(index), 0644);
}

void moveKeptIndex(InstallTransaction& install, std::string_view index, std::string_view backupIndex, bool copyMoved) {
  if (copyMoved && entryType(index)) {
    if (install.rename(index, backupIndex)) return;
  }
  (void)install.removeEntry(backupIndex);
}

Result<void> keepIndex(InstallTransaction& install, std::string_view root, std::string_view path,
                       const std::optional<ArchiveIndex>& index) {
  if (index && checkInstalled(root, *index).empty()) return writeKeptIndex(install, path, *index);
  if (!entryType(path)) return {};
  return install.removeTree(path);
}

}  // namespace virelune
