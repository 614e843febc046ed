/*
 * Checks path cleaning, joining and splitting on fixed strings alone; no file or folder is
 * created, so each expected result follows from the path's text.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

namespace virelune {
namespace {

struct CleanCase {
  const char* input;
  const char* want;
};

TEST(CleanPath, Table) {
  // A ".." removes the name before it; with none left it stays in a relative path but vanishes at
  // the root: "a/../../b" gives "../b", "/a/../.." gives "/".
  const CleanCase cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"./a", "a"},
      {"a/..", "."},
      {"a/../b", "b"},
      {"a/b/../../c", "c"},
      {"..", ".."},
      {"../a", "../a"},
      {"../../a/../b", "../../b"},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"/a/b/../c/", "/a/c"},
      {"a/b/./../..", "."},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"..a/b", "..a/b"},
  };
  for (const CleanCase& c : cases) {
    EXPECT_EQ(cleanPath(c.input), c.want) << "input: \"" << c.input << "\"";
  }
}

TEST(JoinPath, SkipsEmptyPartsAndCleans) {
  EXPECT_EQ(joinPath({"/home/p", "Library/Application Support", "Virelune"}),
            "/home/p/Library/Application Support/Virelune");
  EXPECT_EQ(joinPath({"/home/p/", "", "x"}), "/home/p/x");
  EXPECT_EQ(joinPath({"a", "../b"}), "b");
  // An empty first part must not leave a leading slash, which would make a relative path absolute.
  EXPECT_EQ(joinPath({"", "a"}), "a");
  EXPECT_EQ(joinPath({"/", "a"}), "/a");
}

TEST(ParentAndBase, Table) {
  EXPECT_EQ(parentPath("a/b/c"), "a/b");
  EXPECT_EQ(parentPath("a"), ".");
  EXPECT_EQ(parentPath("/a"), "/");
  EXPECT_EQ(baseName("a/b/c"), "c");
  // A trailing slash does not count as an empty last name.
  EXPECT_EQ(baseName("a/b/"), "b");
  EXPECT_EQ(baseName("/"), "/");
  EXPECT_EQ(baseName(""), ".");
}

}  // namespace
}  // namespace virelune
