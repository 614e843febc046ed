// The two small files the launcher keeps between runs, the version record
// and the signature floor, are both replaced through a flushed temporary
// file: a flush that fails must end the write with nothing exposed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "metadata/manifest_floor.h"
#include "metadata/version_record.h"
#include "support/temp_dir.h"

namespace virelune {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// "<path>.tmp" left as a link to the null device takes the open and the
// write and refuses the flush, as a volume without flushes would.
TEST(KeptFiles, AFailedFlushOfTheTemporaryFileIsReportedAndExposesNothing) {
  if (syncPath("/dev/null")) GTEST_SKIP() << "the null device takes a flush here";
  struct Writer {
    std::string name;
    std::function<Result<void>(const std::string&)> save;
  };
  const std::vector<Writer> writers = {
      {"versions.txt",
       [](const std::string& path) {
         return saveVersions(path, {"1", "2", "3"});
       }},
      {"manifest-timestamp.txt",
       [](const std::string& path) {
         return saveManifestFloor(path, {1700000000, std::string(64, 'a')});
       }},
  };
  for (const Writer& writer : writers) {
    for (const bool oldFile : {false, true}) {
      SCOPED_TRACE(writer.name + (oldFile ? " over an old one" : " where there was none"));
      TempDir dir;
      const std::string path = dir / writer.name;
      const std::string tmp = path + ".tmp";
      if (oldFile) writeFile(path, "old\n");
      ASSERT_EQ(::symlink("/dev/null", tmp.c_str()), 0);
      const Result<void> saved = writer.save(path);
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().message, "fsync " + tmp + ": Invalid argument");
      if (oldFile) {
        EXPECT_EQ(readFile(path), "old\n");
      } else {
        EXPECT_FALSE(entryType(path)) << "a file was exposed at " << path;
      }
      EXPECT_FALSE(entryType(tmp)) << "the temporary file stayed";
    }
  }
}

}  // namespace
}  // namespace virelune
