#include "feedcheck/index_check.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>

#include "base/file_system.h"
#include "transfer/download_string.h"
#include "transfer/https/https_client.h"
#include "transfer/index_fetch.h"
#include "transfer/sha256.h"
#include "transfer/zip/archive_plan.h"
#include "transfer/zip/zip_entry_stream.h"
#include "transfer/zip/zip_reader.h"

namespace virelune {
namespace {

// A link entry's data is its target: far longer than any target a system
// stores is no target, and is not held in memory whole.
constexpr std::size_t longestLinkData = 64 * 1024;

Error tooLarge() {
  return Error{std::string("index: larger than ").append(std::to_string(maxIndexBytes)).append(" bytes")};
}

// Reads entry `index` whole, hashing it; a link's data is kept as well.
Result<IndexEntry> readIndexedEntry(ZipArchive& zip, std::uint64_t index, const EntryInfo& info,
                                    const CancelFlag* cancel) {
  IndexEntry entry;
  entry.path = info.name;
  switch (entryKind(info.folder, info.unixMode)) {
    case EntryKind::folder:
      entry.kind = IndexEntry::Kind::folder;
      return entry;
    case EntryKind::link:
      entry.kind = IndexEntry::Kind::link;
      break;
    case EntryKind::file:
      entry.kind = IndexEntry::Kind::file;
      entry.mode = indexedMode(info.unixMode);
      entry.size = zip.records[index].size;
      entry.crc32 = zip.records[index].crc;
      break;
  }
  Result<EntryStream> stream = openEntry(zip, index);
  if (!stream) return std::unexpected(stream.error());
  Sha256 hash;
  std::array<char, 64 * 1024> piece{};
  for (;;) {
    if (cancelRequested(cancel)) return fail(cancelledCause);
    Result<std::size_t> got = readEntry(*stream, piece);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    const std::string_view bytes(piece.data(), *got);
    if (entry.kind == IndexEntry::Kind::file) {
      hash.update(bytes);
    } else if (entry.target.size() + bytes.size() > longestLinkData) {
      return fail("zip: the link " + info.name + " has more than " + std::to_string(longestLinkData) +
                  " bytes of target");
    } else {
      entry.target += bytes;
    }
  }
  if (entry.kind == IndexEntry::Kind::file) entry.sha256 = toHex(hash.finish());
  return entry;
}

std::string_view kindName(IndexEntry::Kind kind) {
  switch (kind) {
    case IndexEntry::Kind::file:
      return "a file";
    case IndexEntry::Kind::link:
      return "a link";
    case IndexEntry::Kind::folder:
      return "a folder";
  }
  return "a file";
}

std::string crcText(std::uint32_t crc) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", crc);
  return text;
}

// Built by appending: g++ 12 at -O3 mistakes `"x" + std::string` for an
// overlapping copy (-Wrestrict).
std::string quoted(std::string_view text) { return std::string("\"").append(text).append("\""); }

// "<served> in the index, <actual> in the archive".
std::string parted(std::string_view served, std::string_view actual) {
  return std::string(served).append(" in the index, ").append(actual).append(" in the archive");
}

// "<what> <served> in the index, <actual> in the archive".
std::string parted(std::string_view what, std::string_view served, std::string_view actual) {
  return std::string(what).append(" ").append(parted(served, actual));
}

std::optional<std::string> entryDifference(const IndexEntry& served, const IndexEntry& actual) {
  const std::string at = quoted(actual.path) + ": ";
  if (served.kind != actual.kind) return at + parted(kindName(served.kind), kindName(actual.kind));
  switch (actual.kind) {
    case IndexEntry::Kind::folder:
      return std::nullopt;
    case IndexEntry::Kind::link:
      if (served.target != actual.target)
        return at + parted("link target", quoted(served.target), quoted(actual.target));
      return std::nullopt;
    case IndexEntry::Kind::file:
      break;
  }
  if (served.mode != actual.mode) {
    return at + parted("mode", served.mode == 0755 ? "755" : "644", actual.mode == 0755 ? "755" : "644");
  }
  if (served.size != actual.size) {
    return at + parted("size", std::to_string(served.size), std::to_string(actual.size));
  }
  if (served.crc32 != actual.crc32) return at + parted("CRC-32", crcText(served.crc32), crcText(actual.crc32));
  if (served.sha256 != actual.sha256) return at + parted("SHA-256", served.sha256, actual.sha256);
  return std::nullopt;
}

}  // namespace

Result<ArchiveIndex> indexOfArchive(std::string_view zipPath, const CancelFlag* cancel) {
  Result<ZipArchive> zip = openArchive(zipPath);
  if (!zip) return std::unexpected(zip.error());
  ArchiveIndex index;
  const std::uint64_t count = entryCount(*zip);
  index.entries.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    Result<EntryInfo> info = entryInfo(*zip, i);
    if (!info) return std::unexpected(info.error());
    Result<IndexEntry> entry = readIndexedEntry(*zip, i, *info, cancel);
    if (!entry) return std::unexpected(entry.error());
    index.entries.push_back(std::move(*entry));
  }
  return index;
}

std::optional<std::string> firstIndexDifference(const ArchiveIndex& served, const ArchiveIndex& actual) {
  const std::size_t common = std::min(served.entries.size(), actual.entries.size());
  for (std::size_t i = 0; i < common; ++i) {
    const IndexEntry& ours = served.entries[i];
    const IndexEntry& theirs = actual.entries[i];
    if (ours.path != theirs.path) {
      return std::string("entry ")
          .append(std::to_string(i + 1))
          .append(": ")
          .append(parted(quoted(ours.path), quoted(theirs.path)));
    }
    if (std::optional<std::string> differs = entryDifference(ours, theirs)) return differs;
  }
  if (served.entries.size() == actual.entries.size()) return std::nullopt;
  if (served.entries.size() > actual.entries.size()) {
    return quoted(served.entries[common].path) + ": in the index, not in the archive";
  }
  return quoted(actual.entries[common].path) + ": in the archive, not in the index";
}

Result<std::string> fetchIndexText(std::string_view archiveUrl, const LocalFeed* local, const CancelFlag* cancel) {
  if (local) {
    Result<std::string> path = localPathOf(*local, std::string(archiveUrl) + std::string(indexSuffix));
    if (!path) return std::unexpected(path.error());
    Result<FileHandle> file = openRegularFile(*path);
    if (!file) return std::unexpected(file.error());
    Result<std::string> text = readAtMost(*file, maxIndexBytes);
    if (text && text->size() > maxIndexBytes) return std::unexpected(tooLarge());
    return text;
  }
  // Read as a player's launcher reads it, in its words.
  return fetchIndexText(archiveUrl, HttpsOptions{cancel});
}

}  // namespace virelune
