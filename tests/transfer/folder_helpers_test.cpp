#include "transfer/folder_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/file_status.h"
#include "support/file_tree.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

namespace virelune {
namespace {

using testing::listTree;
using testing::makeTree;
using testing::modeFollowingLinks;
using testing::ScopedUmask;
using testing::TempDir;

void setMode(const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

// ---- resetDir ---------------------------------------------------------------

TEST(ResetDir, LeavesAnEmptyFolderWhateverWasThere) {
  struct Case {
    std::string name;
    std::vector<std::string> before;  // below the temporary folder; the reset path is "x/y"
    std::string after;                // the whole temporary folder afterwards
  };
  const std::vector<Case> cases = {
      {"missing with missing parents", {}, "x/ 755\nx/y/ 755\n"},
      {"already an empty folder", {"x/y/"}, "x/ 755\nx/y/ 755\n"},
      {"a regular file", {"x/y=data"}, "x/ 755\nx/y/ 755\n"},
      {"a full tree, links inside removed as links",
       {"outside/keep=kept", "x/y/a/b/c=deep", "x/y/f=1", "x/y/a/toOutside->../../../outside",
        "x/y/toFile->../../outside/keep"},
       "outside/ 755\noutside/keep 644 \"kept\"\nx/ 755\nx/y/ 755\n"},
      {"a link to a folder: the link goes, the target stays",
       {"target/inner=content", "x/y->../target"},
       "target/ 755\ntarget/inner 644 \"content\"\nx/ 755\nx/y/ 755\n"},
      {"a link to a file: the link goes, the file stays",
       {"file=content", "x/y->../file"},
       "file 644 \"content\"\nx/ 755\nx/y/ 755\n"},
  };
  ScopedUmask mask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    makeTree(dir.path(), c.before);
    const Result<void> reset = resetDir(dir / "x/y");
    ASSERT_TRUE(reset) << reset.error().message;
    EXPECT_EQ(listTree(dir.path()), c.after);
  }
}

TEST(ResetDir, ModeIsTakenUnderTheMask) {
  TempDir dir;
  ScopedUmask mask(027);
  ASSERT_TRUE(resetDir(dir / "a/b"));
  EXPECT_EQ(modeFollowingLinks(dir / "a"), 0750);
  EXPECT_EQ(modeFollowingLinks(dir / "a/b"), 0750);
}

TEST(ResetDir, WhatCannotBeMadeAFolderIsTheCreationError) {
  struct Case {
    std::string name;
    std::vector<std::string> before;
    std::string path;
    std::string error;  // after the temporary folder's path
  };
  const std::vector<Case> cases = {
      // The dangling link counts as absent, so nothing is removed and the
      // creation finds the name taken.
      {"a dangling link", {"x->missing"}, "x", "/x: File exists"},
      {"a file where a parent folder is needed", {"x=data"}, "x/y", "/x: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    makeTree(dir.path(), c.before);
    const std::string before = listTree(dir.path());
    const Result<void> reset = resetDir(dir / c.path);
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().message, "mkdir " + dir.path() + c.error);
    EXPECT_EQ(listTree(dir.path()), before) << "nothing is removed";
  }
}

// ---- chmodDirFiles ----------------------------------------------------------

TEST(ChmodDirFiles, EveryNonFolderEntryFollowingLinksNotRecursive) {
  ScopedUmask mask(022);
  TempDir dir;
  makeTree(dir.path(), {
                           "MacOS/virelune=exe",
                           "MacOS/helper=sh",
                           "MacOS/sub/tool=deeper",
                           "MacOS/toFile->../target",
                           "MacOS/toFolder->../targetFolder",
                           "target=t",
                           "targetFolder/inside=i",
                       });
  setMode(dir / "MacOS/virelune", 0600);
  setMode(dir / "MacOS/helper", 0444);
  setMode(dir / "MacOS/sub", 0700);
  setMode(dir / "MacOS/sub/tool", 0600);
  setMode(dir / "target", 0600);
  setMode(dir / "targetFolder", 0700);
  setMode(dir / "targetFolder/inside", 0600);

  const Result<void> changed = chmodDirFiles(dir / "MacOS", 0755);
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(listTree(dir.path()),
            "MacOS/ 755\n"
            "MacOS/helper 755 \"sh\"\n"
            "MacOS/sub/ 700\n"
            "MacOS/sub/tool 600 \"deeper\"\n"
            "MacOS/toFile -> ../target\n"
            "MacOS/toFolder -> ../targetFolder\n"
            "MacOS/virelune 755 \"exe\"\n"
            "target 755 \"t\"\n"
            "targetFolder/ 755\n"
            "targetFolder/inside 600 \"i\"\n");
}

TEST(ChmodDirFiles, StopsAtTheFirstEntryThatCannotChange) {
  TempDir dir;
  makeTree(dir.path(), {"MacOS/a=1", "MacOS/b=2", "MacOS/m->missing", "MacOS/n->missing", "MacOS/z=3"});
  for (const char* file : {"MacOS/a", "MacOS/b", "MacOS/z"}) setMode(dir / file, 0600);
  const Result<void> changed = chmodDirFiles(dir / "MacOS", 0755);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "chmod " + dir / "MacOS/m" + ": No such file or directory");
  EXPECT_EQ(modeFollowingLinks(dir / "MacOS/a"), 0755);
  EXPECT_EQ(modeFollowingLinks(dir / "MacOS/b"), 0755);
  EXPECT_EQ(modeFollowingLinks(dir / "MacOS/z"), 0600) << "entries after the failure are left alone";
}

TEST(ChmodDirFiles, NothingToChangeIsSuccess) {
  TempDir dir;
  makeTree(dir.path(), {"empty/", "folders/a/", "folders/b/"});
  setMode(dir / "folders/a", 0700);
  ASSERT_TRUE(chmodDirFiles(dir / "empty", 0755));
  ASSERT_TRUE(chmodDirFiles(dir / "folders", 0755));
  EXPECT_EQ(modeFollowingLinks(dir / "folders/a"), 0700);
}

TEST(ChmodDirFiles, AFolderThatCannotBeListedIsTheListingError) {
  TempDir dir;
  makeTree(dir.path(), {"file=x", "dangling->missing"});
  struct Case {
    std::string dir;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing", "open " + dir / "missing" + ": No such file or directory"},
      {"file", "open " + dir / "file" + ": Not a directory"},
      {"dangling", "open " + dir / "dangling" + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const Result<void> changed = chmodDirFiles(dir / c.dir, 0755);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, c.error);
  }
}

}  // namespace
}  // namespace virelune
