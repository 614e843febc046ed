// The status check of an installed component against its kept index: each
// damage a cleaner app, a sync tool or a player can do is found, and found
// at its own path only.

#include "updaters/install_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "support/archive_image.h"
#include "support/file_tree.h"
#include "support/temp_dir.h"

namespace virelune {
namespace {

using testing::makeTree;
using testing::TempDir;
using testing::writeFile;

// A small bundle-like tree: a program, a resource, a framework's links and
// a folder entry.
const std::vector<std::string> whole = {
    "Contents/MacOS/Virelune=program",          "Contents/Resources/en.lproj/Strings=strings",
    "Contents/Resources/icon=icon data",        "Contents/F.framework/Versions/A/F=framework",
    "Contents/F.framework/Versions/Current->A", "Contents/F.framework/F->Versions/Current/F",
};

// The size is passed in rather than taken from content, so it must equal the byte count of the
// same path's text in `whole`. Mode and size are the values the cases below put to the test.
IndexEntry fileLine(std::string path, std::uint64_t size, std::uint32_t mode) {
  IndexEntry entry;
  entry.kind = IndexEntry::Kind::file;
  entry.mode = mode;
  entry.size = size;
  // Zero is not the checksum of these files, yet the "whole" case expects no damage, so the test
  // relies on the check not comparing checksums.
  entry.crc32 = 0;
  entry.sha256 = std::string(64, '0');  // never read by the check
  entry.path = std::move(path);
  return entry;
}

// The target is the link's own text, not the path it resolves to, and is written exactly as after
// "->" in `whole`.
IndexEntry linkLine(std::string_view path, std::string_view target) { return testing::indexedLink(path, target); }
IndexEntry folderLine(std::string_view path) { return testing::indexedFolder(path); }

// Sizes follow `whole`: "program" and "strings" are 7 bytes, "icon data" and "framework" 9. The
// expected texts list damage in this order, a folder before what lies in it. "Contents/Resources"
// has no line of its own, so damage to it shows only through the entries below it.
const ArchiveIndex index{{
    fileLine("Contents/MacOS/Virelune", 7, 0755),
    folderLine("Contents/Resources/en.lproj"),
    fileLine("Contents/Resources/en.lproj/Strings", 7, 0644),
    fileLine("Contents/Resources/icon", 9, 0644),
    fileLine("Contents/F.framework/Versions/A/F", 9, 0644),
    linkLine("Contents/F.framework/Versions/Current", "A"),
    linkLine("Contents/F.framework/F", "Versions/Current/F"),
}};

// Gives one "path: damage" line per finding and an empty string for none, so a single comparison
// covers paths, kinds, order and unexpected extra findings.
std::string shown(const std::vector<DamagedEntry>& damaged) {
  std::string text;
  for (const DamagedEntry& d : damaged) text += d.path + ": " + std::string(damageName(d.damage)) + "\n";
  return text;
}

// A failed ASSERT returns from this helper only; the calling case goes on, but the test is still
// marked as failed.
void chmodOrFail(const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

TEST(InstallCheckTest, FindsEachDamageAtItsPath) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> damage;
    std::string found;
  };
  // `by` uses the notation of makeTree: "=" for a file's content, "->" for a link, a trailing "/"
  // for a folder. The old entry is removed first so that the new one takes over its name. Both
  // strings are captured by copy because the returned function runs after this call has ended.
  const auto replaced = [](std::string path, std::string by) {
    return [path, by](const std::string& root) {
      ASSERT_TRUE(removeTree(root + "/" + path));
      makeTree(root, {by});
    };
  };
  // For modes, only gaining or losing execution counts: 0755 to 0644 is damage, 0755 to 0700 is
  // not. A changed kind is reported alone, without a size: the link planted at the icon leads to a
  // 7-byte program where 9 bytes are recorded, yet "kind" is expected. An entry below a folder
  // that became a file counts as missing.
  const Case cases[] = {
      {"whole", [](const std::string&) {}, ""},
      {"deleted", [](const std::string& r) { ASSERT_TRUE(removeEntry(r + "/Contents/Resources/icon")); },
       "Contents/Resources/icon: missing\n"},
      {"truncated", [](const std::string& r) { writeFile(r + "/Contents/Resources/icon", "icon"); },
       "Contents/Resources/icon: size\n"},
      {"grown", [](const std::string& r) { writeFile(r + "/Contents/Resources/icon", "icon data, and more"); },
       "Contents/Resources/icon: size\n"},
      {"same size, other bytes", [](const std::string& r) { writeFile(r + "/Contents/Resources/icon", "ICON DATA"); },
       ""},  // status queries alone cannot tell: the update's own hashes can
      {"execute bit lost", [](const std::string& r) { chmodOrFail(r + "/Contents/MacOS/Virelune", 0644); },
       "Contents/MacOS/Virelune: execute bit\n"},
      {"execute bit gained", [](const std::string& r) { chmodOrFail(r + "/Contents/Resources/icon", 0755); },
       "Contents/Resources/icon: execute bit\n"},
      {"other bits only", [](const std::string& r) { chmodOrFail(r + "/Contents/MacOS/Virelune", 0700); }, ""},
      {"link retargeted", replaced("Contents/F.framework/Versions/Current", "Contents/F.framework/Versions/Current->B"),
       "Contents/F.framework/Versions/Current: target\n"},
      {"link replaced by a file", replaced("Contents/F.framework/F", "Contents/F.framework/F=framework"),
       "Contents/F.framework/F: kind\n"},
      {"file replaced by a link to its like",
       replaced("Contents/Resources/icon", "Contents/Resources/icon->../MacOS/Virelune"),
       "Contents/Resources/icon: kind\n"},
      {"file replaced by a folder", replaced("Contents/Resources/icon", "Contents/Resources/icon/"),
       "Contents/Resources/icon: kind\n"},
      {"file replaced by a FIFO",
       [](const std::string& r) {
         ASSERT_TRUE(removeEntry(r + "/Contents/Resources/icon"));
         // Opening a FIFO for reading normally blocks until a writer comes, so a check that opened
         // the entry could hang here.
         ASSERT_EQ(::mkfifo((r + "/Contents/Resources/icon").c_str(), 0644), 0);
       },
       "Contents/Resources/icon: kind\n"},
      {"folder deleted", [](const std::string& r) { ASSERT_TRUE(removeTree(r + "/Contents/Resources/en.lproj")); },
       "Contents/Resources/en.lproj: missing\nContents/Resources/en.lproj/Strings: missing\n"},
      {"folder replaced by a file", replaced("Contents/Resources/en.lproj", "Contents/Resources/en.lproj=x"),
       "Contents/Resources/en.lproj: kind\nContents/Resources/en.lproj/Strings: missing\n"},
      // The same names are reached through the planted link, and a check
      // that followed it would pass them.
      {"folder on the way replaced by a link to a copy",
       [](const std::string& r) {
         // The copy has the same names and sizes as the real folder, so sizes could not give the
         // swap away.
         makeTree(r, {"copy/en.lproj/Strings=strings", "copy/icon=icon data"});
         ASSERT_TRUE(removeTree(r + "/Contents/Resources"));
         // The target is resolved from the link's own folder, "Contents", so "../copy" is the
         // folder just made in the root.
         ASSERT_EQ(::symlink("../copy", (r + "/Contents/Resources").c_str()), 0);
       },
       "Contents/Resources/en.lproj: missing\nContents/Resources/en.lproj/Strings: missing\n"
       "Contents/Resources/icon: missing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = dir / "Virelune.app";
    makeTree(root, whole);
    // The tree's files start without an execute bit, while the index records 0755 for the program.
    // This has to come before the damage, or it would undo the cases that change the program's
    // mode.
    chmodOrFail(root + "/Contents/MacOS/Virelune", 0755);
    c.damage(root);
    EXPECT_EQ(shown(checkInstalled(root, index)), c.found);
  }
}

// An empty result means an undamaged component, so a root that does not exist must yield a finding
// for each of the seven entries. Just the count is compared, not the kind of damage.
TEST(InstallCheckTest, AMissingRootFailsEveryEntry) {
  TempDir dir;
  const std::vector<DamagedEntry> damaged = checkInstalled(dir / "none", index);
  EXPECT_EQ(damaged.size(), index.entries.size());
}

}  // namespace
}  // namespace virelune
