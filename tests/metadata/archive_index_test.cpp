#include "metadata/archive_index.h"

#include <gtest/gtest.h>

#include <string>

namespace virelune {
namespace {

const std::string sha(64, 'a');

TEST(ArchiveIndex, ReadsEveryKindAndWritesTheSameText) {
  const std::string text =
      "virelune-index 1\n"
      "D\tVirelune.app/\n"
      "F\t755\t12\t0000beef\t" +
      sha +
      "\tVirelune.app/Contents/MacOS/Virelune\n"
      "L\tVersions/Current/Foo\tVirelune.app/Contents/Frameworks/Foo.framework/Foo\n"
      "F\t644\t0\t00000000\t" +
      sha + "\tname with spaces \xc3\xa9\n";
  const Result<ArchiveIndex> index = parseIndex(text);
  ASSERT_TRUE(index) << index.error().message;
  ASSERT_EQ(index->entries.size(), 4u);
  EXPECT_EQ(index->entries[0].kind, IndexEntry::Kind::folder);
  EXPECT_EQ(index->entries[1].mode, 0755u);
  EXPECT_EQ(index->entries[1].size, 12u);
  EXPECT_EQ(index->entries[1].crc32, 0xbeefu);
  EXPECT_EQ(index->entries[2].target, "Versions/Current/Foo");
  EXPECT_EQ(index->entries[3].path, "name with spaces \xc3\xa9");
  EXPECT_EQ(formatIndex(*index), text);
}

TEST(ArchiveIndex, TakesALastLineWithoutItsLineFeedAndUpperCaseHex) {
  const Result<ArchiveIndex> index =
      parseIndex("virelune-index 1\nF\t644\t3\tABCDEF01\t" + std::string(64, 'B') + "\ta");
  ASSERT_TRUE(index) << index.error().message;
  EXPECT_EQ(index->entries[0].crc32, 0xabcdef01u);
  EXPECT_EQ(index->entries[0].sha256, std::string(64, 'b'));
  EXPECT_TRUE(parseIndex("virelune-index 1\n")->entries.empty());
}

TEST(ArchiveIndex, RefusesEverythingButTheFormat) {
  const std::string file = "F\t644\t3\t00000000\t" + sha + "\t";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "index: line 1: not \"virelune-index 1\""},
      {"virelune-index 2\n", "index: line 1: not \"virelune-index 1\""},
      {"virelune-index 1\r\nD\ta\n", "index: line 1: not \"virelune-index 1\""},
      {"virelune-index 1\nX\ta\n", "index: line 2: an unknown kind"},
      {"virelune-index 1\n\n", "index: line 2: no kind"},
      {"virelune-index 1\nF\t600\t3\t00000000\t" + sha + "\ta\n", "index: line 2: the mode is neither 644 nor 755"},
      {"virelune-index 1\nF\t644\t-3\t00000000\t" + sha + "\ta\n", "index: line 2: the size is no length"},
      {"virelune-index 1\nF\t644\t3\t0000000\t" + sha + "\ta\n", "index: line 2: the CRC-32 is not 8 hex digits"},
      {"virelune-index 1\nF\t644\t3\t00000000\t" + sha.substr(1) + "\ta\n",
       "index: line 2: the SHA-256 is not 64 hex digits"},
      {"virelune-index 1\n" + file + "a\tb\n", "index: line 2: a file line has six fields"},
      {"virelune-index 1\nF\t644\t3\n", "index: line 2: a file line has six fields"},
      {"virelune-index 1\nL\tt\n", "index: line 2: a link line has three fields"},
      {"virelune-index 1\nD\ta\tb\n", "index: line 2: a folder line has two fields"},
      {"virelune-index 1\n" + file + "\n", "index: line 2: the path is not allowed"},
      {"virelune-index 1\n" + file + "a\r\n", "index: line 2: the path is not allowed"},
      {"virelune-index 1\nD\ta\x1b[2J\n", "index: line 2: the path is not allowed"},
      {"virelune-index 1\nL\t\x7f\tp\n", "index: line 2: the link target is not allowed"},
      {"virelune-index 1\nD\ta\nL\t\tp\n", "index: line 3: the link target is not allowed"},
  };
  for (const auto& c : cases) {
    const Result<ArchiveIndex> index = parseIndex(c.text);
    ASSERT_FALSE(index) << c.text;
    EXPECT_EQ(index.error().message, c.error) << c.text;
  }
  EXPECT_FALSE(parseIndex(std::string(maxIndexBytes + 1, 'x')));
}

}  // namespace
}  // namespace virelune
