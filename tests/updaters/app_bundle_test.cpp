#include "updaters/app_bundle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/descriptors_exhausted.h"
#include "support/file_tree.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"
#include "transfer/zip/unzip.h"

namespace virelune {
namespace {

using testing::DescriptorsExhausted;
using testing::makeTree;
using testing::TempDir;

constexpr std::string_view bundle = "Virelune.app";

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
       {"Virelune.app/Contents/Virelune.app/", "Virelune.app/zz/Virelune.app/"},
       "Virelune.app"},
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
      {"only the exact name is passed over",
       {"Virelune.app/", "__macosx/Virelune.app/", "__MACOSX2/Virelune.app/"},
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

}  // namespace
}  // namespace virelune
