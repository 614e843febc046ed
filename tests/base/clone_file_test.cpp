#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/file_system.h"
#include "support/env_guard.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

namespace virelune {
namespace {

using testing::EnvGuard;
using testing::readFile;
using testing::ScopedUmask;
using testing::TempDir;
using testing::writeFile;

// Data over several copy pieces, so that a copy that loses or repeats one
// shows.
std::string sample() {
  std::string data;
  for (int i = 0; data.size() < 700 * 1024; ++i) data += std::to_string(i) + ",";
  return data;
}

// A clone, or a copy where none can be made: the same bytes at a fresh name,
// with the mode given before the creation mask, and a copy shows every byte
// it copied exactly once.
TEST(CloneOrCopyFileTest, TheNewFileHoldsTheSourcesDataAtAFreshName) {
  ScopedUmask mask(022);
  TempDir here;
  std::unique_ptr<TempDir> elsewhere;
  struct stat shared;
  struct stat local;
  if (::stat("/dev/shm", &shared) == 0 && ::stat(here.path().c_str(), &local) == 0 && shared.st_dev != local.st_dev) {
    EnvGuard env;
    env.set("TMPDIR", "/dev/shm");
    elsewhere = std::make_unique<TempDir>();
  }
  const std::string data = sample();
  for (const TempDir* from : {&here, elsewhere.get()}) {
    if (from == nullptr) continue;
    SCOPED_TRACE(from == &here ? "same file system" : "another file system");
    writeFile(*from / "source", data);
    Result<FileHandle> source = openFile(*from / "source", O_RDONLY, 0);
    ASSERT_TRUE(source);
    // A link at the name is replaced, never written through.
    writeFile(here / "victim", "keep");
    ASSERT_TRUE(removeTree(here / "copy"));
    ASSERT_EQ(::symlink((here / "victim").c_str(), (here / "copy").c_str()), 0);

    std::string seen;
    Result<CopiedFile> copy = cloneOrCopyFile(*source, here / "copy", 0777, [&](std::string_view b) { seen += b; });
    ASSERT_TRUE(copy) << copy.error().message;
    EXPECT_EQ(readFile(here / "copy"), data);
    EXPECT_EQ(readFile(here / "victim"), "keep");
    EXPECT_EQ(seen, copy->cloned ? "" : data);
    if (from != &here) {
      EXPECT_FALSE(copy->cloned);
    }
    struct stat made;
    ASSERT_EQ(::lstat((here / "copy").c_str(), &made), 0);
    EXPECT_TRUE(S_ISREG(made.st_mode));
    EXPECT_EQ(made.st_mode & 07777, 0755u);
    EXPECT_EQ(copy->file.path(), here / "copy");
  }
}

}  // namespace
}  // namespace virelune
