#include "support/archive_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/sha256_of.h"
#include "transfer/zip/crc32.h"
#include "transfer/zip/zip_directory.h"

namespace virelune::testing {

std::string imageOf(const std::string& archive, const std::set<std::uint64_t>& kept) {
  const ReadAt read = [&archive](unsigned char* into, std::size_t length, std::uint64_t offset) -> Result<std::size_t> {
    if (offset >= archive.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(length, archive.size() - offset);
    std::memcpy(into, archive.data() + offset, n);
    return n;
  };
  const Result<CentralDirectory> directory = readCentralDirectory(read, archive.size());
  EXPECT_TRUE(directory) << (directory ? "" : directory.error().message);
  if (!directory) return archive;
  std::vector<std::uint64_t> starts;
  for (const DirectoryRecord& record : directory->records) starts.push_back(record.localHeader);
  std::sort(starts.begin(), starts.end());
  std::string image = archive;
  for (std::uint64_t i = 0; i < directory->records.size(); ++i) {
    if (kept.contains(i)) continue;
    const std::uint64_t start = directory->records[i].localHeader;
    const auto next = std::upper_bound(starts.begin(), starts.end(), start);
    const std::uint64_t end = next == starts.end() ? directory->start : *next;
    std::fill(image.begin() + static_cast<std::ptrdiff_t>(start), image.begin() + static_cast<std::ptrdiff_t>(end),
              '\0');
  }
  return image;
}

namespace {

IndexEntry entryFor(const ZipItem& item) {
  IndexEntry entry;
  entry.path = item.name;
  if (item.name.ends_with("/")) {
    entry.kind = IndexEntry::Kind::folder;
  } else if ((item.unixMode & 0170000) == 0120000) {
    entry.kind = IndexEntry::Kind::link;
    entry.target = item.data;
  } else {
    entry.mode = indexedMode(item.unixMode);
    entry.size = item.data.size();
    entry.crc32 = crc32Of(item.data);
    entry.sha256 = sha256Of(item.data);
  }
  return entry;
}

}  // namespace

ArchiveIndex indexFor(const std::vector<ZipItem>& items) {
  ArchiveIndex index;
  for (const ZipItem& item : items) index.entries.push_back(entryFor(item));
  return index;
}

ArchiveIndex keptIndexFor(const std::vector<ZipItem>& items, const std::string& prefix) {
  ArchiveIndex index;
  for (const ZipItem& item : items) {
    if (!item.name.starts_with(prefix) || item.name.ends_with("/")) continue;
    IndexEntry entry = entryFor(item);
    entry.path = item.name.substr(prefix.size());
    index.entries.push_back(std::move(entry));
  }
  return index;
}

IndexEntry indexedFile(std::string_view path, std::string_view content, std::uint32_t mode) {
  IndexEntry entry;
  entry.kind = IndexEntry::Kind::file;
  entry.mode = mode;
  entry.size = content.size();
  entry.crc32 = updateCrc32(0, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  entry.sha256 = sha256Of(content);
  entry.path = std::string(path);
  return entry;
}

IndexEntry indexedLink(std::string_view path, std::string_view target) {
  IndexEntry entry;
  entry.kind = IndexEntry::Kind::link;
  entry.target = std::string(target);
  entry.path = std::string(path);
  return entry;
}

IndexEntry indexedFolder(std::string_view path) {
  IndexEntry entry;
  entry.kind = IndexEntry::Kind::folder;
  entry.path = std::string(path);
  return entry;
}

}  // namespace virelune::testing
