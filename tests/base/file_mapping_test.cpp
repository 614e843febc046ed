#include "base/file_mapping.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/file_system.h"
#include "support/temp_dir.h"

namespace virelune {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

TEST(MapFile, ReadsTheFileAndWritesThroughToIt) {
  TempDir tmp;
  const std::string path = tmp / "data";
  writeFile(path, "0123456789");
  {
    Result<FileHandle> file = openFile(path, O_RDONLY, 0);
    ASSERT_TRUE(file) << file.error().message;
    Result<FileMapping> mapping = mapFile(*file, 4, MapAccess::read);
    ASSERT_TRUE(mapping) << mapping.error().message;
    ASSERT_TRUE(closeFile(*file));
    // The mapping outlives the descriptor it was made from.
    EXPECT_EQ(std::string_view(mapping->data(), mapping->size()), "0123");
  }
  {
    Result<FileHandle> file = openFile(path, O_RDWR, 0);
    ASSERT_TRUE(file) << file.error().message;
    Result<FileMapping> mapping = mapFile(*file, 10, MapAccess::readWrite);
    ASSERT_TRUE(mapping) << mapping.error().message;
    mapping->data()[2] = 'x';
    FileMapping moved = std::move(*mapping);
    moved.data()[9] = 'y';
    ASSERT_TRUE(commitMapping(moved));
  }
  EXPECT_EQ(readFile(path), "01x345678y");

  Result<FileHandle> file = openFile(path, O_RDONLY, 0);
  ASSERT_TRUE(file) << file.error().message;
  Result<FileMapping> empty = mapFile(*file, 0, MapAccess::readWrite);
  ASSERT_TRUE(empty) << "a mapping of nothing needs no call: " << empty.error().message;
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_TRUE(commitMapping(*empty));
}

TEST(MapFile, FailuresNameThePath) {
  TempDir tmp;
  const std::string path = tmp / "data";
  writeFile(path, "0123456789");
  Result<FileHandle> readOnly = openFile(path, O_RDONLY, 0);
  ASSERT_TRUE(readOnly) << readOnly.error().message;
  const Result<FileMapping> writable = mapFile(*readOnly, 10, MapAccess::readWrite);
  ASSERT_FALSE(writable);
  EXPECT_EQ(writable.error().message, "mmap " + path + ": Permission denied");

  Result<FileHandle> folder = openFile(tmp.path(), O_RDONLY, 0);
  ASSERT_TRUE(folder) << folder.error().message;
  const Result<FileMapping> ofFolder = mapFile(*folder, 10, MapAccess::read);
  ASSERT_FALSE(ofFolder);
  EXPECT_EQ(ofFolder.error().message.rfind("mmap " + tmp.path() + ": ", 0), 0u) << ofFolder.error().message;
}

}  // namespace
}  // namespace virelune
