// Which bytes of an archive a fetch of some of its entries asks for: the
// tail, the directory before it, and the needed entries' spans.
#include "transfer/zip/entry_spans.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/zip_builder.h"

namespace virelune {

void PrintTo(const ByteSpan& span, std::ostream* out) { *out << "[" << span.first << ", " << span.end << ")"; }

namespace {

using testing::ForgedEntry;
using testing::ForgedLayout;
using testing::forgeZip;
using testing::ZipItem;
using testing::zipOf;

TEST(ArchiveTail, IsTheLastBytesOrTheWholeArchive) {
  struct Case {
    std::uint64_t size;
    ByteSpan tail;
  };
  const std::vector<Case> cases = {
      {22, {0, 22}},
      {65633, {0, 65633}},
      {65634, {1, 65634}},
      {10'000'000, {10'000'000 - 65633, 10'000'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(archiveTail(c.size), c.tail);
  }
}

// A directory of records at the given local header offsets, in this order,
// starting at `start`.
CentralDirectory directoryAt(std::vector<std::uint64_t> headers, std::uint64_t start) {
  CentralDirectory directory{start, start + 46 * headers.size(), {}};
  for (const std::uint64_t header : headers) {
    DirectoryRecord record;
    record.localHeader = header;
    directory.records.push_back(record);
  }
  return directory;
}

TEST(EntrySpans, RunFromTheLocalHeaderToWhatComesNextJoinedOverSmallGaps) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> headers;  // in directory order
    std::uint64_t directoryStart;
    std::vector<std::size_t> needed;
    std::uint64_t fetchedFrom;
    std::vector<ByteSpan> spans;
  };
  constexpr std::uint64_t k = 1024;
  const std::vector<std::uint64_t> spread = {0, 100 * k, 300 * k, 500 * k};
  const std::vector<Case> cases = {
      {"one entry: up to the next local header", spread, 800 * k, {1}, 800 * k, {{100 * k, 300 * k}}},
      {"the last entry: up to the directory", spread, 800 * k, {3}, 800 * k, {{500 * k, 800 * k}}},
      {"neighbours make one span", spread, 800 * k, {2, 1}, 800 * k, {{100 * k, 500 * k}}},
      {"a needed entry named twice is one span", spread, 800 * k, {1, 1}, 800 * k, {{100 * k, 300 * k}}},
      {"far apart: one span each", spread, 800 * k, {3, 0}, 800 * k, {{0, 100 * k}, {500 * k, 800 * k}}},
      {"the next header by offset, not by directory order",
       {500 * k, 0, 300 * k, 100 * k},
       800 * k,
       {1},
       800 * k,
       {{0, 100 * k}}},
      {"cut where the fetched tail begins", spread, 800 * k, {3}, 600 * k, {{500 * k, 600 * k}}},
      {"an entry wholly in the tail needs nothing", spread, 800 * k, {3, 0}, 400 * k, {{0, 100 * k}}},
      {"an index past the records names nothing", spread, 800 * k, {7}, 800 * k, {}},
      {"nothing needed", spread, 800 * k, {}, 800 * k, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entrySpans(directoryAt(c.headers, c.directoryStart), c.needed, c.fetchedFrom), c.spans);
  }
}

// Two spans are joined exactly when the gap between them is under 64 KiB.
TEST(EntrySpans, JoinOnlyUnderTheGap) {
  struct Case {
    std::uint64_t gap;
    std::vector<ByteSpan> spans;
  };
  const std::vector<Case> cases = {
      {65535, {{0, 1000 + 65535 + 1000}}},
      {65536, {{0, 1000}, {1000 + 65536, 1000 + 65536 + 1000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap);
    // Entries 0 and 2 are needed; entry 1, between them, is the gap.
    const std::uint64_t start = 1000 + c.gap + 1000;
    EXPECT_EQ(entrySpans(directoryAt({0, 1000, 1000 + c.gap}, start), std::vector<std::size_t>{0, 2}, start), c.spans);
  }
}

// An image that holds only the archive's bytes from `from` on: zeros before,
// as a sparse image reads where nothing was fetched.
ReadAt imageOf(const std::string& archive, std::uint64_t from) {
  return [image = std::string(from, '\0') + archive.substr(from)](unsigned char* into, std::size_t length,
                                                                  std::uint64_t offset) -> Result<std::size_t> {
    if (offset >= image.size()) return std::size_t{0};
    const std::size_t count = std::min<std::size_t>(length, image.size() - offset);
    std::memcpy(into, image.data() + offset, count);
    return count;
  };
}

std::uint64_t startOfDirectory(const std::string& archive) { return archive.find(std::string("PK\1\2", 4)); }

// The end records alone tell where the directory begins, also behind ZIP64
// end records and a long comment; a directory wholly in the tail needs no
// more bytes.
TEST(DirectorySpan, IsReadFromTheEndRecordsAlone) {
  std::vector<ZipItem> many;
  for (int i = 0; i < 1200; ++i) {
    many.push_back({"Contents/Resources/a-rather-long-folder-name/file-" + std::to_string(i) + ".txt",
                    "data " + std::to_string(i)});
  }
  std::vector<ForgedEntry> many64;
  for (int i = 0; i < 1200; ++i) {
    many64.push_back({.name = "Audio/track-with-a-long-name-" + std::to_string(i) + ".ogg",
                      .data = std::string(10, 'a'),
                      .zip64 = true});
  }
  struct Case {
    std::string name;
    std::string archive;
    bool beforeTail;
  };
  const std::vector<Case> cases = {
      {"a directory larger than the tail", zipOf(many), true},
      {"behind ZIP64 end records", forgeZip(many64), true},
      // The longest comment leaves room in the tail for 76 bytes of
      // directory: three records need more.
      {"behind the longest comment",
       forgeZip({{.name = "a", .data = "a"}, {.name = "b", .data = "b"}, {.name = "c", .data = "c"}},
                ForgedLayout{.comment = std::string(65535, 'c')}),
       true},
      {"a directory in the tail", zipOf({{"a.txt", "a"}, {"b.txt", std::string(200000, 'b'), false}}), false},
      {"a small archive", zipOf({{"a.txt", "a"}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t size = c.archive.size();
    const ByteSpan tail = archiveTail(size);
    Result<std::optional<ByteSpan>> span = directorySpan(imageOf(c.archive, tail.first), size, tail.first);
    ASSERT_TRUE(span) << span.error().message;
    if (!c.beforeTail) {
      EXPECT_EQ(*span, std::nullopt);
      continue;
    }
    ASSERT_TRUE(*span);
    EXPECT_EQ(**span, (ByteSpan{startOfDirectory(c.archive), tail.first}));
    // With those bytes too, the directory reads as from the whole archive.
    Result<CentralDirectory> fromImage = readCentralDirectory(imageOf(c.archive, (*span)->first), size);
    Result<CentralDirectory> whole = readCentralDirectory(imageOf(c.archive, 0), size);
    ASSERT_TRUE(fromImage && whole);
    EXPECT_EQ(fromImage->records.size(), whole->records.size());
    EXPECT_EQ(fromImage->start, whole->start);
  }
}

// Without an end record that holds together there is nothing to fetch, and
// what is not a ZIP at all fails as the directory read fails.
TEST(DirectorySpan, NamesNothingWithoutAnEndRecord) {
  const std::string junk(100000, 'j');
  Result<std::optional<ByteSpan>> none = directorySpan(imageOf(junk, 0), junk.size(), archiveTail(junk.size()).first);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(*none, std::nullopt);
  Result<std::optional<ByteSpan>> tooShort = directorySpan(imageOf("PK", 0), 2, 0);
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(tooShort.error().message, notZipError);
}

}  // namespace
}  // namespace virelune
