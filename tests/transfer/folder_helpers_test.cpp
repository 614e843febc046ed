#include "transfer/folder_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/descriptors_exhausted.h"
#include "support/file_status.h"
#include "support/file_tree.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"
#include "transfer/unzip.h"

namespace virelune {
namespace {

using testing::DescriptorsExhausted;
using testing::listTree;
using testing::makeTree;
using testing::modeFollowingLinks;
using testing::ScopedUmask;
using testing::TempDir;

constexpr std::string_view bundle = "Virelune.app";

void setMode(const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

// A chain of folders below `base` whose full path grows past the system's
// path length limit, so that a status query on the entries at its bottom
// fails with "File name too long" even for root. Built and removed one level
// at a time relative to open folders, which is the only way to reach it.
class TooDeepChain {
 public:
  explicit TooDeepChain(const std::string& base) {
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << base;
    for (std::size_t length = base.size(); fd >= 0 && length <= 4200; length += name_.size() + 1) {
      fds_.push_back(fd);
      if (::mkdirat(fd, name_.c_str(), 0755) != 0) {
        ADD_FAILURE() << "mkdirat at depth " << fds_.size();
        fds_.pop_back();
        break;
      }
      fd = ::openat(fd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd >= 0) ::close(fd);  // the deepest folder, or the one that took no child
  }
  ~TooDeepChain() {
    while (!fds_.empty()) {
      (void)::unlinkat(fds_.back(), name_.c_str(), AT_REMOVEDIR);
      ::close(fds_.back());
      fds_.pop_back();
    }
  }
  TooDeepChain(const TooDeepChain&) = delete;
  TooDeepChain& operator=(const TooDeepChain&) = delete;

 private:
  const std::string name_ = std::string(200, 'd');
  std::vector<int> fds_;
};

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

// ---- findAppBundle ----------------------------------------------------------

TEST(FindAppBundle, LastFolderOfThatExactNameInByteOrderWalk) {
  struct Case {
    std::string name;
    std::vector<std::string> tree;  // below the search root "r"
    std::string found;              // relative to "r"; empty: no match
  };
  const std::vector<Case> cases = {
      {"at the top", {"Virelune.app/Contents/Info.plist=x", "other/file=y"}, "Virelune.app"},
      {"nested in a top-level folder", {"payload/Virelune.app/Contents/", "README=r"}, "payload/Virelune.app"},
      {"a later sibling's nested match wins", {"Virelune.app/", "later/Virelune.app/"}, "later/Virelune.app"},
      {"an earlier sibling's nested match loses", {"Virelune.app/", "Earlier/Virelune.app/"}, "Virelune.app"},
      // In byte order "B" (0x42) sorts before "a" (0x61); an order that
      // ignored case would put "a" first and pick "B/...".
      {"byte order, not letter order", {"a/Virelune.app/", "B/Virelune.app/"}, "a/Virelune.app"},
      // Level by level, "z/..." would come before "a/b/...".
      {"depth first, not level by level", {"a/b/Virelune.app/", "z/Virelune.app/"}, "z/Virelune.app"},
      {"a matching folder is never entered",
       {"Virelune.app/Contents/Virelune.app/", "Virelune.app/zz/Virelune.app/"}, "Virelune.app"},
      {"a file with the name", {"Virelune.app=not a folder"}, ""},
      {"a link to a folder with the name", {"real/", "Virelune.app->real"}, ""},
      {"a dangling link with the name", {"Virelune.app->missing"}, ""},
      {"a link to a folder holding a bundle is not followed", {"lib->../elsewhere"}, ""},
      {"case differs", {"virelune.app/", "VIRELUNE.APP/", "Virelune.App/"}, ""},
      {"the name with more around it", {"Virelune.app.bak/", "Virelune.app~/", "xVirelune.app/"}, ""},
      {"an empty root", {}, ""},
      // Archivers on macOS mirror the archived tree under "__MACOSX" with
      // AppleDouble "._" files; that shadow bundle sorts last and must not win.
      {"the AppleDouble shadow is not the bundle",
       {"Virelune.app/Contents/MacOS/virelune=exe", "__MACOSX/._Virelune.app=ad",
        "__MACOSX/Virelune.app/Contents/MacOS/._virelune=ad"},
       "Virelune.app"},
      {"the AppleDouble shadow alone is no bundle", {"__MACOSX/Virelune.app/._Contents=ad"}, ""},
      {"a nested AppleDouble folder is passed over too",
       {"payload/Virelune.app/", "payload/__MACOSX/Virelune.app/", "payload/__MACOSX/x/Virelune.app/"},
       "payload/Virelune.app"},
      {"only the exact name is passed over", {"Virelune.app/", "__macosx/Virelune.app/", "__MACOSX2/Virelune.app/"},
       "__macosx/Virelune.app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    makeTree(dir.path(), {"elsewhere/Virelune.app/", "r/"});
    makeTree(dir / "r", c.tree);
    const Result<std::string> found = findAppBundle(dir / "r", bundle);
    if (c.found.empty()) {
      ASSERT_FALSE(found) << *found;
      EXPECT_EQ(found.error().message, "setup archive missing Virelune.app");
    } else {
      ASSERT_TRUE(found) << found.error().message;
      EXPECT_EQ(*found, dir / ("r/" + c.found));
    }
  }
}

TEST(FindAppBundle, RootNamedLikeTheBundleIsTheMatch) {
  TempDir dir;
  makeTree(dir.path(), {"Virelune.app/Contents/Virelune.app/", "Virelune.app/z/Virelune.app/"});
  for (const std::string& root : {dir / "Virelune.app", dir.path() + "//x/../Virelune.app/"}) {
    SCOPED_TRACE(root);
    const Result<std::string> found = findAppBundle(root, bundle);
    ASSERT_TRUE(found) << found.error().message;
    // Like every path of the walk, the root's is given cleaned.
    EXPECT_EQ(*found, dir / "Virelune.app");
  }
}

TEST(FindAppBundle, RootThatIsNoFolder) {
  TempDir dir;
  makeTree(dir.path(), {"file=x", "link->elsewhere/", "elsewhere/Virelune.app/"});
  // A missing root is a failed status query, not an archive without the bundle.
  Result<std::string> found = findAppBundle(dir / "missing", bundle);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "lstat " + dir / "missing" + ": No such file or directory");
  // A file or a link is visited as itself and is no match.
  for (const char* root : {"file", "link"}) {
    SCOPED_TRACE(root);
    found = findAppBundle(dir / root, bundle);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message, "setup archive missing Virelune.app");
  }
}

TEST(FindAppBundle, AFolderThatCannotBeListedFailsEvenWhenItIsTheMatch) {
  TempDir dir;
  makeTree(dir.path(), {"Virelune.app/Contents/"});
  Result<std::string> found;
  {
    DescriptorsExhausted exhausted;
    found = findAppBundle(dir / "Virelune.app", bundle);
  }
  ASSERT_FALSE(found) << *found;
  EXPECT_EQ(found.error().message, "open " + dir / "Virelune.app" + ": Too many open files");
}

TEST(FindAppBundle, AnErrorLaterInTheWalkWinsOverAnEarlierMatch) {
  TempDir dir;
  makeTree(dir.path(), {"r/Virelune.app/Contents/", "r/zz/"});
  TooDeepChain chain(dir / "r/zz");
  const Result<std::string> found = findAppBundle(dir / "r", bundle);
  ASSERT_FALSE(found) << *found;
  EXPECT_NE(found.error().message.find(": File name too long"), std::string::npos) << found.error().message;
  EXPECT_EQ(found.error().message.rfind("lstat " + dir / "r/zz/", 0), 0u) << found.error().message;
}

TEST(FindAppBundle, ARaisedCancelFlagEndsTheSearchAsInterrupted) {
  TempDir dir;
  makeTree(dir.path(), {"r/Virelune.app/Contents/"});
  const CancelFlag raised{true};
  const Result<std::string> found = findAppBundle(dir / "r", bundle, &raised);
  ASSERT_FALSE(found) << *found;
  EXPECT_EQ(found.error().message, "interrupted");
}

// An archive laid out the way macOS's own compression writes it: each entry
// followed by its AppleDouble file under "__MACOSX", which mirrors the
// archived folders, so a "__MACOSX/Virelune.app" holding only "._" files sorts
// after the real bundle.
TEST(FindAppBundle, ArchiveMadeOnMacOSGivesTheRealBundle) {
  TempDir dir;
  testing::writeZip(dir / "setup.zip", {
                                          {"Virelune.app/", ""},
                                          {"__MACOSX/", ""},
                                          {"__MACOSX/._Virelune.app", "AppleDouble"},
                                          {"Virelune.app/Contents/", ""},
                                          {"__MACOSX/Virelune.app/", ""},
                                          {"__MACOSX/Virelune.app/._Contents", "AppleDouble"},
                                          {"Virelune.app/Contents/Info.plist", "plist"},
                                          {"__MACOSX/Virelune.app/Contents/", ""},
                                          {"__MACOSX/Virelune.app/Contents/._Info.plist", "AppleDouble"},
                                          {"Virelune.app/Contents/MacOS/virelune", "program"},
                                          {"__MACOSX/Virelune.app/Contents/MacOS/", ""},
                                          {"__MACOSX/Virelune.app/Contents/MacOS/._virelune", "AppleDouble"},
                                      });
  const Result<void> extracted = unzip(dir / "setup.zip", dir / "unpack");
  ASSERT_TRUE(extracted) << extracted.error().message;
  ASSERT_EQ(testing::readFile(dir / "unpack/__MACOSX/Virelune.app/Contents/._Info.plist"), "AppleDouble")
      << "the shadow bundle is there to be passed over";
  const Result<std::string> found = findAppBundle(dir / "unpack", bundle);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, dir / "unpack/Virelune.app");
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
