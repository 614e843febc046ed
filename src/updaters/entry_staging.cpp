#include "updaters/entry_staging.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/paths.h"
#include "transfer/sha256.h"
#include "transfer/zip/archive_plan.h"
#include "transfer/zip/crc32.h"
#include "transfer/zip/zip_entry_stream.h"
#include "updaters/disk_links.h"

namespace virelune {
namespace {

// Data passes through in pieces of this size.
constexpr std::size_t pieceSize = 256 * 1024;

std::unexpected<Error> misfit(std::string reason) { return fail(std::move(reason), ErrorKind::misfit); }

std::unexpected<Error> changedOnDisk(std::string_view path) {
  return misfit(std::string(path) + " changed on the disk");
}

// A failure met while reading an entry from the image: the disk's own, or
// the image's bytes not being the archive's.
std::unexpected<Error> imageFailure(std::string_view path, const Error& error) {
  if (error.code != 0) return std::unexpected(error);
  return misfit(std::string(path) + " not readable from the archive: " + error.message);
}

std::string under(std::string_view root, std::string_view path) { return std::string(root) + "/" + std::string(path); }

// What a file holds, taken as it passes.
struct Digests {
  Sha256 sha;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;

  void add(std::string_view bytes) {
    sha.update(bytes);
    crc = updateCrc32(crc, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    size += bytes.size();
  }
};

// A file staged, with what the kept index says of it.
struct StagedFile {
  FileHandle file;
  IndexEntry entry;
};

// Whether an open of an installed file failed because what stands at its
// path is not the file (gone, a link, a folder on the way replaced), rather
// than because the disk failed.
bool notTheFile(const Error& error) {
  return error.code == ENOENT || error.code == ELOOP || error.code == ENOTDIR || error.code == ENXIO ||
         error.code == EISDIR;
}

Result<StagedFile> reuseFile(const ListedEntry& listed, bool hashed, std::string_view installed,
                             std::string_view dest) {
  const IndexEntry& want = listed.entry;
  // Never through a link, and never waiting: a FIFO planted at the name
  // opens at once and is then refused as no regular file.
  Result<FileHandle> source = openFile(under(installed, want.path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (!source) {
    if (notTheFile(source.error())) return changedOnDisk(want.path);
    return std::unexpected(source.error());
  }
  Result<mode_t> kind = fileMode(*source);
  if (!kind) return std::unexpected(kind.error());
  if (!S_ISREG(*kind)) return changedOnDisk(want.path);
  Result<std::uint64_t> size = fileSize(*source);
  if (!size) return std::unexpected(size.error());
  if (*size != want.size) return changedOnDisk(want.path);

  Digests seen;
  Result<CopiedFile> copy =
      cloneOrCopyFile(*source, dest, creationMode(want.mode), [&seen](std::string_view bytes) { seen.add(bytes); });
  if (!copy) return std::unexpected(copy.error());
  if (copy->cloned) {
    // A clone shares the source's blocks: reading it once is reading what
    // the new copy holds.
    const auto buffer = std::make_unique_for_overwrite<char[]>(pieceSize);
    for (;;) {
      Result<std::size_t> got = readAt(copy->file, buffer.get(), pieceSize, seen.size);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
      seen.add(std::string_view(buffer.get(), *got));
    }
  }
  const std::string sha = toHex(seen.sha.finish());
  if (seen.size != want.size || (hashed ? sha != want.sha256 : seen.crc != want.crc32)) {
    return changedOnDisk(want.path);
  }
  IndexEntry entry = want;
  entry.sha256 = sha;
  entry.crc32 = seen.crc;
  return StagedFile{std::move(copy->file), std::move(entry)};
}

Result<StagedFile> fetchFile(ZipArchive& zip, const ListedEntry& listed, bool hashed, std::string_view dest,
                             const CancelFlag* cancel) {
  Result<InflatedFile> inflated = inflateEntry(zip, listed, hashed, dest, cancel);
  if (!inflated) return std::unexpected(inflated.error());
  IndexEntry entry = listed.entry;
  entry.sha256 = std::move(inflated->sha256);
  return StagedFile{std::move(inflated->file), std::move(entry)};
}

// The links of the list as the disk checks take them, relative to the
// staged root.
std::vector<PlannedLink> plannedLinks(const EntryList& list) {
  std::vector<PlannedLink> links;
  for (const ListedEntry& listed : list.entries) {
    if (listed.entry.kind != IndexEntry::Kind::link) continue;
    links.push_back({listed.entry.path, listed.entry.target, list.archive[listed.record].name});
  }
  return links;
}

// Every entry below `staging` must be one the list made there, of its kind,
// and every one of those must be there.
Result<void> verifyTree(std::string_view staging, const std::map<std::string, EntryType>& expected) {
  const std::string root = cleanPath(staging);
  std::optional<Error> problem;
  std::size_t seen = 0;
  walkTree(root, [&](const WalkEntry& entry) {
    if (entry.error != nullptr) {
      problem = *entry.error;
      return WalkStep::stop;
    }
    if (entry.path == root) return WalkStep::proceed;
    const std::string rel(entry.path.substr(root.size() + 1));
    const auto found = expected.find(rel);
    if (found == expected.end() || found->second != entry.type) {
      problem = Error{"staged tree does not match the list: " + rel, ErrorKind::misfit};
      return WalkStep::stop;
    }
    ++seen;
    return WalkStep::proceed;
  });
  if (problem) return std::unexpected(*problem);
  if (seen != expected.size()) {
    for (const auto& [path, type] : expected) {
      const Result<EntryType> there = entryType(under(root, path));
      if (!there || *there != type) return misfit("staged tree does not match the list: " + path);
    }
  }
  return {};
}

}  // namespace

Result<InflatedFile> inflateEntry(ZipArchive& zip, const ListedEntry& listed, bool hashed, std::string_view dest,
                                  const CancelFlag* cancel) {
  const IndexEntry& want = listed.entry;
  Result<EntryStream> stream = openEntry(zip, listed.record);
  if (!stream) return imageFailure(want.path, stream.error());
  Result<FileHandle> file = createFresh(dest, O_RDWR, creationMode(want.mode));
  if (!file) return std::unexpected(file.error());
  const auto buffer = std::make_unique_for_overwrite<char[]>(pieceSize);
  Sha256 sha;
  for (;;) {
    if (cancelRequested(cancel)) return fail(cancelledCause);
    Result<std::size_t> got = readEntry(*stream, std::span<char>(buffer.get(), pieceSize));
    if (!got) return imageFailure(want.path, got.error());
    if (*got == 0) break;
    const std::string_view bytes(buffer.get(), *got);
    if (auto wrote = writeAll(*file, bytes); !wrote) return std::unexpected(wrote.error());
    sha.update(bytes);
  }
  std::string digest = toHex(sha.finish());
  if (hashed && digest != want.sha256) return misfit("sha256 of \"" + want.path + "\" does not match");
  return InflatedFile{std::move(*file), std::move(digest)};
}

Result<ArchiveIndex> stageEntries(EntryList& list, const EntryPlan& plan, const ComponentTree& tree,
                                  const EntrySources& sources, std::string_view staging, InstallTransaction& install,
                                  const CancelFlag* cancel) {
  if (auto reset = install.resetDir(staging); !reset) return std::unexpected(reset.error());
  Result<ZipArchive> zip = openArchive(sources.image);
  if (!zip) return std::unexpected(zip.error());
  if (zip->records.size() != list.archive.size()) return misfit("central directory does not match the list");
  if (auto linked = readLinkTargets(list, *zip, tree); !linked) return std::unexpected(linked.error());

  std::vector<bool> reused(list.entries.size(), false);
  for (const std::size_t i : plan.reused) reused[i] = true;

  // The folders first: those on the way of every file and link, each made
  // once. A folder entry makes nothing of its own, as in a full install: a
  // folder stands only where something below it was made.
  std::map<std::string, EntryType> expected;
  for (const ListedEntry& listed : list.entries) {
    const std::string& path = listed.entry.path;
    if (listed.entry.kind == IndexEntry::Kind::folder) continue;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      expected.emplace(path.substr(0, slash), EntryType::directory);
    }
    expected[path] = listed.entry.kind == IndexEntry::Kind::file ? EntryType::regular : EntryType::symlink;
  }
  for (const auto& [path, type] : expected) {
    if (type != EntryType::directory) continue;
    if (auto made = install.makeDirs(under(staging, path), 0755); !made) return std::unexpected(made.error());
  }

  ArchiveIndex staged;
  staged.entries.reserve(list.entries.size());
  for (std::size_t i = 0; i < list.entries.size(); ++i) {
    const ListedEntry& listed = list.entries[i];
    if (listed.entry.kind != IndexEntry::Kind::file) {
      // An empty folder entry's place holds nothing, so the index leaves it
      // out, as a full install's does.
      if (listed.entry.kind == IndexEntry::Kind::link || expected.contains(listed.entry.path)) {
        staged.entries.push_back(listed.entry);
      }
      continue;
    }
    if (cancelRequested(cancel)) return fail(cancelledCause);
    const std::string dest = under(staging, listed.entry.path);
    Result<StagedFile> file = reused[i] ? reuseFile(listed, list.hashed, sources.installed, dest)
                                        : fetchFile(*zip, listed, list.hashed, dest, cancel);
    if (!file) return std::unexpected(file.error());
    Result<mode_t> mode = fileMode(file->file);
    if (!mode) return std::unexpected(mode.error());
    file->entry.mode = indexedMode(*mode);
    staged.entries.push_back(std::move(file->entry));
    install.wroteFile(std::move(file->file));
  }

  // Links last, so that nothing is ever written through one.
  for (const ListedEntry& listed : list.entries) {
    if (listed.entry.kind != IndexEntry::Kind::link) continue;
    const std::string dest = under(staging, listed.entry.path);
    if (auto linked = makeLink(listed.entry.target, dest); !linked) return std::unexpected(linked.error());
    install.touched(parentPath(dest));
    Result<std::string> target = readLink(dest);
    if (!target) return std::unexpected(target.error());
    if (*target != listed.entry.target) return misfit("staged tree does not match the list: " + listed.entry.path);
  }
  // The links are judged again where they stand, as a full install judges
  // them: a file system that folds names may make one lead elsewhere.
  const std::vector<PlannedLink> links = plannedLinks(list);
  if (auto confined = tree.kind == ComponentTree::bundle ? checkTreeLinksOnDisk(staging, staging, links)
                                                         : checkPlannedLinksOnDisk(staging, links);
      !confined) {
    return std::unexpected(confined.error());
  }
  if (auto flushed = install.flushWithin(staging); !flushed) return std::unexpected(flushed.error());
  if (auto verified = verifyTree(staging, expected); !verified) return std::unexpected(verified.error());
  return staged;
}

}  // namespace virelune
