#include "transfer/zip/unzip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/file_system.h"
#include "base/paths.h"
#include "support/scoped_settings.h"
#include "support/server_process.h"
#include "support/sha256_of.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace virelune {
namespace {

using testing::findProgram;
using testing::ForgedEntry;
using testing::forgeZip;
using testing::readFile;
using testing::TempDir;
using testing::unixAttributes;
using testing::writeFile;
using testing::writeForgedZip;
using testing::writeZip;
using testing::ZipItem;

using Tree = std::map<std::string, std::string>;

// Everything below `root`: each file with its content, each folder as
// "name/" with an empty value, each link as "name@" with its target.
Tree treeOf(const std::string& root) {
  Tree tree;
  walkTree(root, [&](const WalkEntry& entry) {
    EXPECT_EQ(entry.error, nullptr) << entry.path;
    if (entry.path == root) return WalkStep::proceed;
    const std::string rel(entry.path.substr(root.size() + 1));
    switch (entry.type) {
      case EntryType::directory:
        tree[rel + "/"] = "";
        break;
      case EntryType::regular:
        tree[rel] = readFile(std::string(entry.path));
        break;
      case EntryType::symlink: {
        char target[4096];
        const ssize_t length = ::readlink(std::string(entry.path).c_str(), target, sizeof target);
        tree[rel + "@"] = length < 0 ? "?" : std::string(target, static_cast<std::size_t>(length));
        break;
      }
      default:
        tree[rel + "?"] = "";
        break;
    }
    return WalkStep::proceed;
  });
  return tree;
}

// Data that spans several copy chunks and deflates well but not trivially.
std::string sampleData(std::size_t size, std::uint32_t seed) {
  std::string data;
  data.reserve(size);
  std::uint32_t state = seed;
  static constexpr std::string_view words[] = {"lantern ", "harbor ", "quiet ", "Virelune ",
                                               "tide\n",   "ember ",  "3.14 "};
  while (data.size() < size) {
    state = state * 1664525u + 1013904223u;
    data += words[(state >> 16) % std::size(words)];
    if ((state & 0xff) == 7) data += static_cast<char>(state >> 24);
  }
  data.resize(size);
  return data;
}

// A temporary root holding the archive, the destination folder (made by the
// extraction) and an empty sibling folder. After every extraction nothing but
// those three may be there, and the sibling must still be empty: no entry
// may land outside the destination.
class UnzipTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(makeDirs(outside, 0755)); }

  void TearDown() override {
    Tree top;
    for (const DirEntry& entry : listDir(tmp.path()).value_or(std::vector<DirEntry>{})) top[entry.name] = "";
    top.erase("dest");
    EXPECT_EQ(top, (Tree{{"a.zip", ""}, {"outside", ""}})) << "something was written beside the destination";
    EXPECT_EQ(treeOf(outside), Tree{}) << "something was written into the sibling folder";
  }

  // The destination's files, or nullopt when the folder was never made.
  std::optional<Tree> destTree() const {
    if (!exists(dest)) return std::nullopt;
    return treeOf(dest);
  }

  TempDir tmp;
  const std::string archive = tmp / "a.zip";
  const std::string dest = tmp / "dest";
  const std::string outside = tmp / "outside";
};

// --- names -------------------------------------------------------------------

struct NameCase {
  std::string name;
  std::string error;    // empty: the extraction succeeds
  std::string landing;  // where the entry's data lands, relative to the destination
};

TEST_F(UnzipTest, EntryNamesAreCleanedAndAnyRemainingDotDotIsRefused) {
  const std::string isDirectory = "open " + dest + ": Is a directory";
  const std::vector<NameCase> cases = {
      {"plain.txt", "", "plain.txt"},
      {"a/../b", "", "b"},
      {"a//b/./c", "", "a/b/c"},
      {"/abs", "", "abs"},
      {"/../x", "", "x"},
      {"./dot/first", "", "dot/first"},
      {"back\\slash", "", "back\\slash"},
      {"caf\xe9.txt", "", "caf\xe9.txt"},  // stored bytes, not converted
      {"../x", "zip contains invalid path: ../x", ""},
      {"a/b/../../../x", "zip contains invalid path: a/b/../../../x", ""},
      {"readme..txt", "zip contains invalid path: readme..txt", ""},
      {"..hidden", "zip contains invalid path: ..hidden", ""},
      {"", isDirectory, ""},
      {".", isDirectory, ""},
      {"x/..", isDirectory, ""},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE("entry name \"" + c.name + "\"");
    ASSERT_TRUE(removeTree(dest));
    writeForgedZip(archive, {{.name = "first.txt", .data = "first"},
                             {.name = c.name, .data = "payload"},
                             {.name = "last.txt", .data = "last"}});
    const Result<void> result = unzip(archive, dest);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message;
      Tree expected{{"first.txt", "first"}, {c.landing, "payload"}, {"last.txt", "last"}};
      for (std::string dir = parentPath(c.landing); dir != "."; dir = parentPath(dir)) expected[dir + "/"] = "";
      EXPECT_EQ(destTree(), expected);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.error);
      // The entries before it are on disk; the one after it never comes.
      EXPECT_EQ(destTree(), (Tree{{"first.txt", "first"}}));
    }
  }
}

TEST_F(UnzipTest, EmptyDestinationMeansTheCurrentFolderEvenForRootedNames) {
  ASSERT_TRUE(makeDirs(dest, 0755));
  testing::ScopedCwd cwd(dest);
  writeForgedZip(archive, {{.name = "/rooted.txt", .data = "r"}, {.name = "sub/f", .data = "f"}});
  const Result<void> result = unzip(archive, "");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(destTree(), (Tree{{"rooted.txt", "r"}, {"sub/", ""}, {"sub/f", "f"}}));
}

// --- folder entries and what files are made of ----------------------------------

struct KindCase {
  std::string label;
  std::string name;
  std::uint8_t host;
  std::uint32_t attributes;
  bool folder;
};

TEST_F(UnzipTest, FolderEntriesByNameOrByHostAttributesCreateNothing) {
  using namespace testing;
  const std::uint32_t unixDir = unixAttributes(040755);
  const std::uint32_t unixFile = unixAttributes(0100644);
  const std::vector<KindCase> cases = {
      {"trailing slash, any host", "d/", hostMacintosh, 0, true},
      {"trailing slash on a Unix file mode", "d/", hostUnix, unixFile, true},
      {"Unix directory mode", "d", hostUnix, unixDir, true},
      {"macOS directory mode", "d", hostMacOs, unixDir, true},
      {"Unix file mode", "d", hostUnix, unixFile, false},
      {"Unix file mode with the MS-DOS bit", "d", hostUnix, unixFile | 0x10, false},
      {"MS-DOS directory bit", "d", hostMsDos, 0x10, true},
      {"NTFS directory bit", "d", hostNtfs, 0x10, true},
      {"VFAT directory bit", "d", hostVfat, 0x10, true},
      {"MS-DOS without the bit, Unix directory mode above", "d", hostMsDos, unixDir | 0x20, false},
      {"host 10 with the directory bit", "d", hostNtfsRegistered, 0x10, false},
      {"classic Macintosh with both marks", "d", hostMacintosh, unixDir | 0x10, false},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(removeTree(dest));
    writeForgedZip(archive, {{.name = c.name, .data = "data", .host = c.host, .externalAttributes = c.attributes}});
    const Result<void> result = unzip(archive, dest);
    ASSERT_TRUE(result) << result.error().message;
    if (c.folder) {
      EXPECT_EQ(destTree(), std::nullopt) << "a folder entry created something";
    } else {
      EXPECT_EQ(destTree(), (Tree{{c.name, "data"}}));
    }
  }
}

TEST_F(UnzipTest, ArchivesWithoutFileEntriesCreateNothingNotEvenTheDestination) {
  const std::vector<std::vector<ForgedEntry>> archives = {
      {},
      {{.name = "empty/"}},
      {{.name = "a/"}, {.name = "a/b/", .method = 0}, {.name = "c", .externalAttributes = unixAttributes(040700)}},
  };
  for (const auto& entries : archives) {
    SCOPED_TRACE(std::to_string(entries.size()) + " entries");
    writeForgedZip(archive, entries);
    const Result<void> result = unzip(archive, dest);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_FALSE(exists(dest));
  }
}

// --- links ---------------------------------------------------------------------

ForgedEntry linkEntry(const std::string& name, const std::string& target, std::uint8_t host = testing::hostUnix) {
  return {.name = name, .data = target, .method = 0, .host = host, .externalAttributes = unixAttributes(0120777)};
}

TEST_F(UnzipTest, LinkEntriesBecomeLinksMadeAfterEveryFile) {
  // A framework's layout, its links listed before the files they lead to,
  // as some archivers order them.
  const std::string longTarget = [] {
    std::string target;
    while (target.size() < 1021) target += "x/";
    return target + "y";  // 1,023 bytes, the most a link may hold
  }();
  ASSERT_EQ(longTarget.size(), 1023u);
  writeForgedZip(archive, {linkEntry("F.framework/F", "Versions/Current/F"),
                           linkEntry("F.framework/Versions/Current", "A", testing::hostMacOs),
                           linkEntry("F.framework/Resources", "Versions/Current/Resources"),
                           {.name = "F.framework/Versions/A/F", .data = "binary"},
                           {.name = "F.framework/Versions/A/Resources/Info.plist", .data = "plist"},
                           // Through two links and back up: still inside.
                           linkEntry("top", "F.framework/Resources/../F"),
                           linkEntry("dangling", "not/in/the/archive"),
                           linkEntry("deep/long", longTarget),
                           // The last link entry for a place is the one made.
                           linkEntry("again", "first"),
                           linkEntry("./again", "second")});
  const Result<void> result = unzip(archive, dest);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(destTree(), (Tree{{"F.framework/", ""},
                              {"F.framework/F@", "Versions/Current/F"},
                              {"F.framework/Resources@", "Versions/Current/Resources"},
                              {"F.framework/Versions/", ""},
                              {"F.framework/Versions/A/", ""},
                              {"F.framework/Versions/A/F", "binary"},
                              {"F.framework/Versions/A/Resources/", ""},
                              {"F.framework/Versions/A/Resources/Info.plist", "plist"},
                              {"F.framework/Versions/Current@", "A"},
                              {"top@", "F.framework/Resources/../F"},
                              {"dangling@", "not/in/the/archive"},
                              {"deep/", ""},
                              {"deep/long@", longTarget},
                              {"again@", "second"}}));
  EXPECT_EQ(readFile(dest + "/F.framework/F"), "binary");
  EXPECT_EQ(readFile(dest + "/F.framework/Resources/Info.plist"), "plist");
}

TEST_F(UnzipTest, LinksOnlyFromUnixHostsAndNeverForAFolderName) {
  writeForgedZip(archive, {{.name = "dos",
                            .data = "target",
                            .method = 0,
                            .host = testing::hostMsDos,
                            .externalAttributes = unixAttributes(0120777)},
                           {.name = "slash/", .data = "", .method = 0, .externalAttributes = unixAttributes(0120777)}});
  const Result<void> result = unzip(archive, dest);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(destTree(), (Tree{{"dos", "target"}}));
}

// Every refusal comes before anything is written: not even the destination
// is made, and nothing lands beside it (the fixture checks that).
TEST_F(UnzipTest, ArchivesWithLinksThatLeadOutOrAreWrittenThroughAreRefusedBeforeAnyWrite) {
  const std::string target1024(1024, 't');
  const std::string huge(100000, 'h');
  ForgedEntry damaged = linkEntry("Versions/Current", "A");
  damaged.crc = testing::crc32Of("A") ^ 1;
  struct Case {
    std::string label;
    std::vector<ForgedEntry> entries;  // after a plain first file
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an absolute target", {linkEntry("etc", "/etc")}, "zip contains invalid link: etc -> /etc"},
      {"a target that climbs out",
       {linkEntry("a/up", "../../outside")},
       "zip contains invalid link: a/up -> ../../outside"},
      {"a chain that climbs out only through a second link",
       {linkEntry("a/b/hop", ".."), linkEntry("a/out", "b/hop/../..")},
       "zip contains invalid link: a/out -> b/hop/../.."},
      {"a target that climbs out and comes back",
       {linkEntry("a/x", "../../dest/a")},
       "zip contains invalid link: a/x -> ../../dest/a"},
      {"a target that is the destination itself",
       {linkEntry("a/root", "..")},
       "zip contains invalid link: a/root -> .."},
      {"a dot target at the top", {linkEntry("here", ".")}, "zip contains invalid link: here -> ."},
      {"a loop", {linkEntry("ping", "pong"), linkEntry("pong", "ping/x")}, "zip contains invalid link: ping -> pong"},
      {"an empty target", {linkEntry("empty", "")}, "zip contains invalid link: empty -> "},
      {"a NUL in the target",
       {linkEntry("nul", std::string("a\0b", 3))},
       std::string("zip contains invalid link: nul -> a\0b", 37)},
      {"a target of 1,024 bytes", {linkEntry("long", target1024)}, "zip contains invalid link: long -> " + target1024},
      {"a target of 100,000 bytes, shown as far as read",
       {linkEntry("huge", huge)},
       "zip contains invalid link: huge -> " + huge.substr(0, 1024)},
      {"a file below a link's name",
       {linkEntry("lib", "real"), {.name = "lib/evil.txt", .data = "x"}},
       "zip contains invalid path: lib/evil.txt"},
      {"a file below a link's name, the file first",
       {{.name = "lib/evil.txt", .data = "x"}, linkEntry("lib", "real")},
       "zip contains invalid path: lib/evil.txt"},
      {"a link below a link's name",
       {linkEntry("lib", "real"), linkEntry("lib/more", "x")},
       "zip contains invalid path: lib/more"},
      {"a link and a file with one name",
       {{.name = "same", .data = "x"}, linkEntry("same", "other")},
       "zip contains invalid path: same"},
      {"a file and a link with one name, the link first",
       {linkEntry("same", "other"), {.name = "./same", .data = "x"}},
       "zip contains invalid path: ./same"},
      {"a link and a folder with one name",
       {{.name = "dir/"}, linkEntry("dir", "other")},
       "zip contains invalid path: dir"},
      {"a link in place of the destination", {linkEntry("x/..", "a")}, "zip contains invalid path: x/.."},
      {"a damaged link entry", {damaged}, "zip: checksum error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<ForgedEntry> entries = {{.name = "first.txt", .data = "first"}};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    entries.push_back({.name = "last.txt", .data = "last"});
    writeForgedZip(archive, entries);
    const Result<void> result = unzip(archive, dest);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(destTree(), std::nullopt) << "something was written before the refusal";
  }
}

TEST_F(UnzipTest, ANameRefusedAfterALinkStillKeepsTheFilesBeforeItAndMakesNoLink) {
  writeForgedZip(archive, {{.name = "first.txt", .data = "first"},
                           linkEntry("link", "first.txt"),
                           {.name = "../x", .data = "x"},
                           linkEntry("never", "/not/read")});
  const Result<void> result = unzip(archive, dest);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "zip contains invalid path: ../x");
  EXPECT_EQ(destTree(), (Tree{{"first.txt", "first"}}));
}

// On a file system that ignores letter case, "Current" and "current" are
// one entry: a link whose place is taken on the disk is never made over it,
// whatever stands there. Only the same link, from an earlier extraction over
// the same folder, counts as made.
TEST_F(UnzipTest, ALinkIsNeverMadeOverWhatStandsOnTheDisk) {
  struct Case {
    std::string label;
    std::string standing;  // "folder", "file", "same link", "other link"
    bool refused;
  };
  const std::vector<Case> cases = {
      {"a folder", "folder", true},
      {"a file", "file", true},
      {"a link to another target", "other link", true},
      {"the same link", "same link", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(removeTree(dest));
    ASSERT_TRUE(makeDirs(dest + "/V/A", 0755));
    const std::string place = dest + "/V/Current";
    if (c.standing == "folder") {
      ASSERT_TRUE(makeDirs(place, 0755));
    } else if (c.standing == "file") {
      writeFile(place, "old");
    } else {
      ASSERT_EQ(::symlink(c.standing == "same link" ? "A" : "B", place.c_str()), 0);
    }
    const Tree before = treeOf(dest);
    writeForgedZip(archive, {{.name = "V/A/f", .data = "f"}, linkEntry("V/Current", "A")});
    const Result<void> result = unzip(archive, dest);
    Tree expected = before;
    expected["V/A/f"] = "f";
    if (c.refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, "symlink " + place + ": File exists");
    } else {
      ASSERT_TRUE(result) << result.error().message;
    }
    EXPECT_EQ(destTree(), expected) << "what stood there changed";
  }
  ASSERT_TRUE(removeTree(dest));
}

// --- AppleDouble companions -------------------------------------------------------

TEST_F(UnzipTest, AppleDoubleCompanionsAreSkippedAndOnlyThose) {
  const std::string magic("\x00\x05\x16\x07", 4);
  const std::string attributes = magic + std::string("\x00\x02\x00\x00Mac OS X        ", 20) + sampleData(3000, 9);
  ForgedEntry damaged{.name = "Contents/._Info.plist", .data = attributes};
  damaged.crc = testing::crc32Of(attributes) ^ 1;
  struct Case {
    std::string label;
    ForgedEntry entry;
    std::string error;  // empty: success
    bool kept;
  };
  const std::vector<Case> cases = {
      {"beside its file", {.name = "Contents/._Info.plist", .data = attributes}, "", false},
      {"stored", {.name = "Contents/._Info.plist", .data = attributes, .method = 0}, "", false},
      {"at the top", {.name = "._Contents", .data = attributes}, "", false},
      {"under __MACOSX", {.name = "__MACOSX/Contents/._Info.plist", .data = attributes}, "", false},
      {"just the magic", {.name = "._m", .data = magic, .method = 0}, "", false},
      {"a ._ name without the magic", {.name = "._notes.txt", .data = "my notes"}, "", true},
      {"a ._ name shorter than the magic", {.name = "._x", .data = magic.substr(0, 3), .method = 0}, "", true},
      {"an empty ._ name", {.name = "._e", .data = ""}, "", true},
      {"the magic under another name", {.name = "Contents/not._x", .data = attributes}, "", true},
      {"the magic in a ._ folder's file", {.name = "._dir/file", .data = attributes}, "", true},
      {"damaged", damaged, "zip: checksum error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(removeTree(dest));
    writeForgedZip(archive, {{.name = "first.txt", .data = "first"}, c.entry});
    const Result<void> result = unzip(archive, dest);
    Tree expected{{"first.txt", "first"}};
    if (c.kept) {
      expected[c.entry.name] = c.entry.data;
      for (std::string dir = parentPath(c.entry.name); dir != "."; dir = parentPath(dir)) expected[dir + "/"] = "";
    }
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message;
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.error);
    }
    EXPECT_EQ(destTree(), expected);
  }
}

// A flush that fails fails the extraction with the file system's words,
// after every entry was written; left to the system, the same tree extracts.
// A link to the null device in the destination is a file that takes every
// write and refuses the flush, as a volume that cannot flush would.
TEST_F(UnzipTest, AFailedFlushFailsTheExtractionUnlessFlushingIsLeftToTheSystem) {
  if (syncPath("/dev/null")) GTEST_SKIP() << "the null device takes a flush here";
  writeZip(archive, {{"a.txt", "first"}, {"sink", "into the null device"}, {"z/b.txt", "last"}});
  struct Case {
    Durability durability;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {Durability::flushed, "fsync " + dest + "/sink: Invalid argument"},
      {Durability::unflushed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.empty() ? "unflushed" : "flushed");
    ASSERT_TRUE(removeTree(dest));
    ASSERT_TRUE(makeDirs(dest, 0755));
    ASSERT_EQ(::symlink("/dev/null", (dest + "/sink").c_str()), 0);
    const Result<void> result = unzip(archive, dest, nullptr, c.durability);
    EXPECT_EQ(result ? "" : result.error().message, c.error);
    EXPECT_EQ(readFile(dest + "/a.txt"), "first");
    EXPECT_EQ(readFile(dest + "/z/b.txt"), "last");
  }
  ASSERT_TRUE(removeTree(dest));
}

TEST_F(UnzipTest, RepeatedNameIsOverwrittenAndTheLastOneWins) {
  writeForgedZip(archive, {{.name = "same.txt", .data = "the first and longer content"},
                           {.name = "other.txt", .data = "other"},
                           {.name = "./same.txt", .data = "second", .method = 0}});
  const Result<void> result = unzip(archive, dest);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(destTree(), (Tree{{"same.txt", "second"}, {"other.txt", "other"}}));
}

TEST_F(UnzipTest, ExtractingOverATreeReplacesSameNamesAndKeepsTheRest) {
  ASSERT_TRUE(makeDirs(dest + "/sub/keep", 0755));
  writeFile(dest + "/kept.txt", "kept");
  writeFile(dest + "/sub/over.txt", "an old and much longer content");
  writeFile(dest + "/sub/keep/deep.txt", "deep");
  writeZip(archive, {{"sub/over.txt", "new"}, {"sub/new/n.txt", "n", false}});
  const Result<void> result = unzip(archive, dest);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(destTree(), (Tree{{"kept.txt", "kept"},
                              {"sub/", ""},
                              {"sub/over.txt", "new"},
                              {"sub/keep/", ""},
                              {"sub/keep/deep.txt", "deep"},
                              {"sub/new/", ""},
                              {"sub/new/n.txt", "n"}}));
}

// Programs stay programs: any execute bit that a Unix or macOS host records
// gives 0777 before the umask, everything else 0666; the bits that change
// who a program runs as are never given.
TEST_F(UnzipTest, FilesGetTheirModeFromTheArchivesExecuteBitsUnderTheUmask) {
  using namespace testing;
  struct ModeCase {
    std::string name;
    std::uint8_t host;
    std::uint32_t recorded;  // the Unix mode, type bits included
    mode_t mode;             // before the umask
  };
  const std::vector<ModeCase> cases = {
      {"bin/tool", hostUnix, 0100755, 0777},       {"owner-only", hostMacOs, 0100700, 0777},
      {"others-only", hostUnix, 0100001, 0777},    {"setuid", hostUnix, 0104755, 0777},
      {"setgid-sticky", hostMacOs, 0103711, 0777}, {"setuid-not-executable", hostUnix, 0104644, 0666},
      {"secret", hostUnix, 0100600, 0666},         {"no-type", hostUnix, 0755, 0777},
      {"dos", hostMsDos, 0100755, 0666},           {"classic-mac", hostMacintosh, 0100755, 0666},
  };
  std::vector<ForgedEntry> entries;
  for (const ModeCase& c : cases) {
    entries.push_back(
        {.name = c.name, .data = "#!/bin/sh\n", .host = c.host, .externalAttributes = unixAttributes(c.recorded)});
  }
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    testing::ScopedUmask umask(mask);
    ASSERT_TRUE(removeTree(dest));
    writeForgedZip(archive, entries);
    const std::string nested = dest + "/deeper/still";
    const Result<void> result = unzip(archive, nested);
    ASSERT_TRUE(result) << result.error().message;
    std::vector<std::pair<std::string, mode_t>> expected = {{dest, 0755}, {nested, 0755}, {nested + "/bin", 0755}};
    for (const ModeCase& c : cases) expected.emplace_back(nested + "/" + c.name, c.mode);
    for (const auto& [path, mode] : expected) {
      struct stat info;
      ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
      EXPECT_EQ(info.st_mode & 07777, mode & ~mask) << path;
    }
  }
}

// --- failures on disk ------------------------------------------------------------

TEST_F(UnzipTest, AFileWhereAFolderIsNeededAndAFolderWhereAFileGoes) {
  struct Case {
    std::string label;
    std::string name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"file in the way of a parent", "blocker/inner/f.txt", "mkdir " + dest + "/blocker: Not a directory"},
      {"folder where the file goes", "folder", "open " + dest + "/folder: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(removeTree(dest));
    ASSERT_TRUE(makeDirs(dest + "/folder", 0755));
    writeFile(dest + "/blocker", "blocker");
    writeForgedZip(archive, {{.name = "before.txt", .data = "before"},
                             {.name = c.name, .data = "x"},
                             {.name = "after.txt", .data = "after"}});
    const Result<void> result = unzip(archive, dest);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(destTree(), (Tree{{"before.txt", "before"}, {"blocker", "blocker"}, {"folder/", ""}}));
  }
}

// The first path on the way to `full`, cut at a "/" or whole, that the
// system refuses as too long (PATH_MAX counts the terminating NUL); empty
// when every one fits.
std::string firstTooLong(const std::string& full) {
  for (std::size_t at = full.find('/', 1);; at = full.find('/', at + 1)) {
    const std::size_t end = at == std::string::npos ? full.size() : at;
    if (end >= PATH_MAX) return full.substr(0, end);
    if (at == std::string::npos) return "";
  }
}

// A relative name of exactly `length` bytes made of short components.
std::string nameOfLength(std::size_t length) {
  std::string name;
  while (length - name.size() > 100) name += std::string(99, 'n') + "/";
  return name + std::string(length - name.size(), 'm');
}

TEST_F(UnzipTest, NamesBeyondThePathLimitEndWithTheSystemsErrorAndKeepEarlierEntries) {
  std::string deep = "Audio/";
  for (int i = 0; i < 32000; ++i) deep += "d/";
  deep += "x.ogg";
  // Lengths of the names below the destination ("dest/" + name).
  const std::size_t room = PATH_MAX - (dest.size() + 1);
  struct Case {
    std::string label;
    std::string name;
    std::string op;  // empty: the entry fits and is written
  };
  const std::vector<Case> cases = {
      {"32,000 nested folders", deep, "mkdir"},
      {"parent folder one byte over the limit", nameOfLength(room) + "/f.ogg", "mkdir"},
      {"file one byte over the limit", nameOfLength(room - 3) + "/ff", "open"},
      {"file right at the limit", nameOfLength(room - 3) + "/f", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(removeTree(dest));
    writeForgedZip(archive, {{.name = "first.txt", .data = "first"},
                             {.name = c.name, .data = "payload"},
                             {.name = "last.txt", .data = "last"}});
    const Result<void> result = unzip(archive, dest);
    const std::string full = dest + "/" + c.name;
    if (c.op.empty()) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(readFile(full), "payload");
      EXPECT_EQ(readFile(dest + "/last.txt"), "last");
    } else {
      const std::string tooLong = firstTooLong(full);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.op + " " + tooLong + ": " + std::strerror(ENAMETOOLONG));
      EXPECT_EQ(readFile(dest + "/first.txt"), "first");
      EXPECT_FALSE(exists(dest + "/last.txt"));
      // Every folder that fits was made, one path after the other.
      EXPECT_EQ(entryType(parentPath(tooLong)), EntryType::directory);
    }
    // The tree stays within reach of path-based removal, so the next reset of
    // the folder works.
    ASSERT_TRUE(removeTree(dest));
  }
}

// Entry data that is damaged, lies about itself or cannot be read. The
// entry under test sits between two good ones, below a folder of its own.
struct DataCase {
  std::string label;
  ForgedEntry entry;  // name and data are filled in by the test
  std::string error;  // empty: success; otherwise the message (or its start)
  bool errorIsPrefix = false;
  std::optional<std::size_t> kept;  // bytes of the data in the file afterwards; nullopt: no file
  bool keptIsAtMost = false;        // `kept` is an upper bound, the file holds a prefix
};

TEST_F(UnzipTest, EntryDataIsVerifiedWhileCopiedAndWhatWasWrittenStays) {
  const std::string data = sampleData(700 * 1024, 7);
  const std::size_t n = data.size();
  const std::uint32_t crc = testing::crc32Of(data);
  const std::string deflated = testing::deflateRaw(data);
  const auto u32 = [](std::size_t v) { return static_cast<std::uint32_t>(v); };

  const std::vector<DataCase> cases = {
      {"stored", {.method = 0}, "", false, n},
      {"deflated", {.method = 8}, "", false, n},
      {"deflated, with a data descriptor", {.method = 8, .dataDescriptor = true}, "", false, n},
      {"stored, with a data descriptor", {.method = 0, .dataDescriptor = true}, "", false, n},
      {"deflated, with ZIP64 records", {.method = 8, .zip64 = true}, "", false, n},
      {"stored, with ZIP64 records and a data descriptor",
       {.method = 0, .dataDescriptor = true, .zip64 = true},
       "",
       false,
       n},
      {"deflate data followed by slack inside the compressed size",
       {.method = 8, .rawData = deflated + "slack"},
       "",
       false,
       n},
      {"CRC-32 damaged, deflated", {.method = 8, .crc = crc ^ 1}, "zip: checksum error", false, n},
      {"CRC-32 damaged, stored", {.method = 0, .crc = crc ^ 0x80000000u}, "zip: checksum error", false, n},
      {"CRC-32 recorded as 0 without a data descriptor is not compared", {.method = 8, .crc = 0}, "", false, n},
      {"CRC-32 recorded as 0 with a data descriptor is compared",
       {.method = 8, .crc = 0, .dataDescriptor = true},
       "zip: checksum error",
       false,
       n},
      // The central directory's flags decide, not the local header's.
      {"CRC-32 recorded as 0, the data-descriptor flag only in the local header",
       {.method = 8, .crc = 0, .localFlags = 0x0008},
       "",
       false,
       n},
      {"CRC-32 recorded as 0, the data-descriptor flag only in the central directory",
       {.method = 8, .crc = 0, .dataDescriptor = true, .localFlags = 0},
       "zip: checksum error",
       false,
       n},
      {"size recorded too small, deflated",
       {.method = 8, .size = u32(n - 1000)},
       "zip: not a valid zip file",
       false,
       n - 1000},
      {"size recorded too small, stored", {.method = 0, .size = u32(n - 1)}, "zip: not a valid zip file", false, n - 1},
      {"size recorded too small by a whole copy chunk",
       {.method = 8, .size = 1},
       "zip: not a valid zip file",
       false,
       1},
      {"size recorded too large, deflated", {.method = 8, .size = u32(n + 1)}, "unexpected EOF", false, n},
      {"size recorded too large, stored", {.method = 0, .size = u32(n + 4096)}, "unexpected EOF", false, n},
      {"compressed size cuts the deflate data short",
       {.method = 8, .compressedSize = u32(deflated.size() / 2)},
       "unexpected EOF",
       false,
       n - 1,
       true},
      {"deflate data that never ends",
       {.method = 8, .rawData = testing::deflateRaw(data, false)},
       "unexpected EOF",
       false,
       n},
      // The first block claims type 3, which does not exist.
      {"damaged deflate data",
       {.method = 8, .rawData = "\xff" + deflated.substr(1)},
       "zip: corrupt deflate data",
       true,
       0,
       true},
      {"bzip2", {.method = 12}, "zip: unsupported compression algorithm", false, std::nullopt},
      {"LZMA", {.method = 14}, "zip: unsupported compression algorithm", false, std::nullopt},
      {"damaged local header",
       {.method = 8, .damagedLocalHeader = true},
       "zip: not a valid zip file",
       false,
       std::nullopt},
  };
  for (const DataCase& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(removeTree(dest));
    ForgedEntry entry = c.entry;
    entry.name = "sub/entry.bin";
    entry.data = data;
    std::vector<ForgedEntry> entries = {
        {.name = "before.txt", .data = "before"}, entry, {.name = "after.txt", .data = "after"}};
    writeForgedZip(archive, entries);

    const Result<void> result = unzip(archive, dest);
    const std::optional<Tree> tree = destTree();
    ASSERT_TRUE(tree.has_value());
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_TRUE(tree ==
                  (Tree{{"before.txt", "before"}, {"sub/", ""}, {"sub/entry.bin", data}, {"after.txt", "after"}}))
          << "the extracted tree differs";
      continue;
    }
    ASSERT_FALSE(result);
    if (c.errorIsPrefix) {
      EXPECT_TRUE(result.error().message.starts_with(c.error)) << result.error().message;
    } else {
      EXPECT_EQ(result.error().message, c.error);
    }
    // The earlier entry and the new parent folder stay; the later entry never comes.
    EXPECT_EQ(tree->count("before.txt"), 1u);
    EXPECT_EQ(tree->count("sub/"), 1u);
    EXPECT_EQ(tree->count("after.txt"), 0u);
    EXPECT_EQ(tree->size(), c.kept ? 3u : 2u);
    if (!c.kept) continue;
    ASSERT_EQ(tree->count("sub/entry.bin"), 1u);
    const std::string& written = tree->at("sub/entry.bin");
    if (c.keptIsAtMost) {
      EXPECT_LE(written.size(), *c.kept);
      EXPECT_TRUE(written == data.substr(0, written.size())) << "the file holds no prefix of the data";
    } else {
      EXPECT_EQ(written.size(), *c.kept);
      EXPECT_TRUE(written == data.substr(0, *c.kept)) << "the file holds other bytes than the data's start";
    }
  }
}

// Entries whose bytes (local header to the end of the compressed data)
// overlap one another or the central directory could unpack the same data
// any number of times; such an archive is refused before anything is written.
TEST_F(UnzipTest, EntriesThatShareBytesAreRefusedBeforeAnythingIsWritten) {
  const std::string zeros(2 * 1024 * 1024, '\0');  // deflates about 1000 to 1
  std::vector<ForgedEntry> shared = {{.name = "Audio/track00.ogg", .data = zeros}};
  for (std::size_t i = 1; i < 40; ++i) {
    shared.push_back({.name = "Audio/track" + std::to_string(i) + ".ogg", .sharesDataOf = 0});
  }
  const std::string data = sampleData(4096, 5);
  const auto size = static_cast<std::uint32_t>(data.size());
  struct Case {
    std::string label;
    std::vector<ForgedEntry> entries;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"40 entries sharing one deflate stream", shared, true},
      {"a later entry sharing the first entry's bytes",
       {{.name = "a", .data = data}, {.name = "b", .data = "b"}, {.name = "c", .sharesDataOf = 0}},
       true},
      {"stored data running into the next entry's header",
       {{.name = "a", .data = data, .method = 0, .compressedSize = size + 10}, {.name = "b", .data = "b"}},
       true},
      {"stored data running into the central directory",
       {{.name = "a", .data = "a"}, {.name = "b", .data = data, .method = 0, .compressedSize = size + 1}},
       true},
      {"deflate data running into the central directory",
       {{.name = "a", .data = data, .compressedSize = 1u << 30}},
       true},
      // Sound archives stay accepted, however well one entry compresses.
      {"one entry of 2 MiB of zeros", {shared.front(), {.name = "b", .data = "b"}}, false},
      {"entries followed by data descriptors",
       {{.name = "a", .data = data, .dataDescriptor = true},
        {.name = "b", .data = data, .method = 0, .dataDescriptor = true}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(removeTree(dest));
    writeForgedZip(archive, c.entries);
    const Result<void> result = unzip(archive, dest);
    if (c.refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, "zip: not a valid zip file");
      EXPECT_EQ(destTree(), std::nullopt) << "something was extracted";
    } else {
      ASSERT_TRUE(result) << result.error().message;
      for (const ForgedEntry& entry : c.entries) {
        EXPECT_TRUE(readFile(dest + "/" + entry.name) == entry.data) << entry.name << " differs";
      }
    }
  }
}

// The bytes of `archive` with the little-endian `value` of `width` bytes
// written at `at`.
std::string patched(std::string archive, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) archive.at(at + i) = static_cast<char>((value >> (8 * i)) & 0xff);
  return archive;
}

// The end record is found from the end of the file, behind a comment of any
// content. Exactly one end record in the tail may lead to a directory that
// holds together: an archive in which two do is read differently by different
// readers, so it is refused before anything is written.
TEST_F(UnzipTest, TheTailMustLeadToExactlyOneDirectory) {
  const std::string data = sampleData(3000, 8);
  const std::vector<ForgedEntry> entries = {{.name = "Game/Game.rgssad", .data = data},
                                            {.name = "readme.txt", .data = "hi\n"}};
  const Tree extracted = {{"Game/", ""}, {"Game/Game.rgssad", data}, {"readme.txt", "hi\n"}};
  const std::string plain = forgeZip(entries);
  const std::size_t endAt = plain.size() - 22;

  // A second archive for the same name hidden in the comment, its offsets
  // counted from the file's start: a reader that takes the last end record
  // installs "evil", one that takes the first installs the real data. Both
  // record a CRC-32 of 0, so no checksum tells them apart.
  const std::vector<ForgedEntry> real = {{.name = "Game.rgssad", .data = "real data", .crc = 0}};
  const std::size_t realSize = forgeZip(real).size();
  const std::string hidden =
      forgeZip({{.name = "Game.rgssad", .data = "evil", .crc = 0}}, {.prefix = std::string(realSize, 'p')})
          .substr(realSize);

  // An archive stored whole as the last entry puts its own end record in
  // the tail; its offsets count from its own start, so it leads nowhere.
  const std::string inner = forgeZip({{.name = "inner.txt", .data = "inside\n"}}, {.comment = "inner comment"});

  const std::string zip64 = forgeZip({{.name = "big.bin", .data = data, .zip64 = true}});
  const std::size_t zip64Locator = zip64.size() - 22 - 20;
  const std::size_t zip64Record = zip64.find(std::string("PK\1\2", 4));
  const std::size_t zip64Offset = zip64Record + 46 + std::string("big.bin").size() + 4 + 16;

  struct Case {
    std::string label;
    std::string bytes;
    std::optional<Tree> tree;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"a plain comment", forgeZip(entries, {.comment = "Virelune 1.4 data, made 2026-12-01"}), extracted},
      {"a comment holding a bare end-record signature",
       forgeZip(entries, {.comment = std::string("see PK\5\6 and PK\5\6", 18)}), extracted},
      {"a comment holding an end record of zeros",
       forgeZip(entries, {.comment = std::string("PK\5\6", 4) + std::string(18, '\0')}), extracted},
      {"an uncompressed archive stored as the last entry",
       forgeZip({{.name = "readme.txt", .data = "hi\n"}, {.name = "inner.zip", .data = inner, .method = 0}}),
       Tree{{"readme.txt", "hi\n"}, {"inner.zip", inner}}},
      {"a stub in front, offsets counted from the file's start", forgeZip(entries, {.prefix = std::string(5000, 'x')}),
       extracted},
      {"trailing bytes after the comment", forgeZip(entries, {.comment = "c", .trailing = std::string(700, '\0')}),
       extracted},
      {"a comment holding a complete second directory", forgeZip(real, {.comment = hidden}), std::nullopt},
      // The hidden directory holds together on its own: with the real end
      // record damaged it is the archive.
      {"the same with the first end record damaged", patched(forgeZip(real, {.comment = hidden}), realSize - 22, 0, 1),
       Tree{{"Game.rgssad", "evil"}}},
      {"a ZIP64 locator pointing outside the file", patched(zip64, zip64Locator + 8, zip64.size() + 4096, 8),
       std::nullopt},
      {"a ZIP64 offset beyond what a file can hold", patched(zip64, zip64Offset, 1ull << 63, 8), std::nullopt},
      {"an end record counting one entry more", patched(patched(plain, endAt + 8, 3, 2), endAt + 10, 3, 2),
       std::nullopt},
      {"an end record counting one entry less", patched(patched(plain, endAt + 8, 1, 2), endAt + 10, 1, 2),
       std::nullopt},
      {"an end record whose two counts differ", patched(plain, endAt + 8, 1, 2), std::nullopt},
      {"an end record on a second disk", patched(plain, endAt + 4, 1, 2), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(removeTree(dest));
    writeFile(archive, c.bytes);
    const Result<void> result = unzip(archive, dest);
    if (!c.tree) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, "zip: not a valid zip file");
      EXPECT_EQ(destTree(), std::nullopt) << "something was extracted";
    } else {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(destTree(), c.tree);
    }
  }
}

TEST_F(UnzipTest, AnEmptyEntryThatRecordsASizeIsCutShort) {
  writeForgedZip(archive, {{.name = "empty", .data = "", .method = 0, .size = 5}});
  const Result<void> result = unzip(archive, dest);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "unexpected EOF");
  EXPECT_EQ(destTree(), (Tree{{"empty", ""}}));
}

TEST_F(UnzipTest, AnArchiveThatCannotBeReadWritesNothing) {
  std::string valid = forgeZip({{.name = "f.txt", .data = sampleData(4096, 1)}});
  struct Case {
    std::string label;
    std::optional<std::string> content;  // nullopt: a folder stands at the path; "missing": nothing
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing", "missing", "open " + archive + ": No such file or directory"},
      {"a folder", std::nullopt, "read " + archive + ": Is a directory"},
      {"an empty file", "", "zip: not a valid zip file"},
      {"a text file", "not an archive at all\n", "zip: not a valid zip file"},
      {"cut before the end record", valid.substr(0, valid.size() - 10), "zip: not a valid zip file"},
      {"cut in the middle", valid.substr(0, valid.size() / 2), "zip: not a valid zip file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(removeTree(archive));
    if (!c.content) {
      ASSERT_TRUE(makeDirs(archive, 0755));
    } else if (*c.content != "missing") {
      writeFile(archive, *c.content);
    }
    const Result<void> result = unzip(archive, dest);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_FALSE(exists(dest));
  }
  ASSERT_TRUE(removeTree(archive));
  writeFile(archive, "");  // the fixture expects an archive file
}

// --- cancellation ------------------------------------------------------------

TEST_F(UnzipTest, ARaisedCancelFlagStopsBeforeTheNextEntryOrPieceOfData) {
  const std::string large(16 * 1024 * 1024, 'z');
  writeForgedZip(archive,
                 {{.name = "first", .data = "1"}, {.name = "large.bin", .data = large}, {.name = "last", .data = "3"}});

  // Raised before the start: not even the first file is made.
  const CancelFlag raised{true};
  Result<void> result = unzip(archive, dest, &raised);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "interrupted");
  EXPECT_EQ(destTree(), std::nullopt);

  // Raised while one large entry is being written: the extraction stops
  // within it rather than at its end. The entry goes into a pipe read here,
  // and the flag goes up as its first bytes arrive, so the extraction is
  // known to be inside that entry without any timing.
  ASSERT_TRUE(makeDirs(dest, 0755));
  const std::string pipe = dest + "/large.bin";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0) << std::strerror(errno);
  CancelFlag flag{false};
  std::atomic<bool> extractionEnded{false};
  std::size_t received = 0;
  std::thread reader([&] {
    // Opened without waiting for a writer; until the extraction opens the
    // pipe, a read finds nothing.
    const int fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      const bool ended = extractionEnded.load();
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got > 0) {
        received += static_cast<std::size_t>(got);
        flag = true;
      } else if (ended) {
        break;  // nothing left from an extraction that has closed the pipe
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    ::close(fd);
  });
  result = unzip(archive, dest, &flag);
  extractionEnded = true;
  reader.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "interrupted");
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, large.size()) << "the whole entry was written";
  EXPECT_EQ(readFile(dest + "/first"), "1");
  EXPECT_FALSE(exists(dest + "/last"));
  ASSERT_EQ(::unlink(pipe.c_str()), 0);
}

// --- archives made by real tools ---------------------------------------------------

// Runs `command` through the shell; fails the test when it does not succeed.
void run(const std::string& command) {
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
}

class RealArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string root = source.path();
    ASSERT_TRUE(makeDirs(root + "/bin", 0755));
    ASSERT_TRUE(makeDirs(root + "/deep/a/b/c", 0755));
    ASSERT_TRUE(makeDirs(root + "/hollow", 0755));  // an empty folder: extraction makes none
    writeFile(root + "/readme.txt", sampleData(10 * 1024, 3));
    writeFile(root + "/empty.dat", "");
    std::string noise(300 * 1024, '\0');
    std::uint32_t state = 99;
    for (char& c : noise) {
      state = state * 1103515245u + 12345u;
      c = static_cast<char>(state >> 23);
    }
    writeFile(root + "/bin/noise.bin", noise);
    writeFile(root + "/bin/text.log", sampleData(700 * 1024, 4));
    writeFile(root + "/deep/a/b/c/note with spaces.txt", "deep note\n");
    expected = treeOf(root);
    expected.erase("hollow/");
  }

  TempDir source;
  TempDir scratch;
  Tree expected;
};

struct ToolCase {
  std::string name;     // the test's name
  std::string program;  // must be installed
  std::string command;  // run in the source folder; {zip} is the archive's path
};

void PrintTo(const ToolCase& c, std::ostream* out) { *out << c.name; }

const std::string python = "/usr/bin/python3";
// Archives the current folder with python's zipfile module: its arguments
// are the archive, "stored" or "deflated", and "zip64" or "plain".
const std::string pythonZipAll = python + R"( -c '
import os, sys, zipfile
method = {"stored": zipfile.ZIP_STORED, "deflated": zipfile.ZIP_DEFLATED}[sys.argv[2]]
with zipfile.ZipFile(sys.argv[1], "w", method) as z:
    for folder, dirs, files in sorted(os.walk(".")):
        dirs.sort()
        if folder != ".":
            z.write(folder)
        for name in sorted(files):
            path = os.path.join(folder, name)
            if sys.argv[3] == "zip64":
                with open(path, "rb") as f, z.open(path[2:], "w", force_zip64=True) as out:
                    out.write(f.read())
            else:
                z.write(path)
')";

// One test per tool and setting, so a tool that is missing fails its own
// cases and no other.
class RealToolArchiveTest : public RealArchiveTest, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(RealToolArchiveTest, ExtractsByteForByte) {
  const ToolCase& c = GetParam();
  ASSERT_FALSE(c.program.starts_with("/") ? !exists(c.program) : findProgram(c.program).empty())
      << c.program << " is not installed (scripts/install-deps installs it)";
  const std::string zip = scratch / "tool.zip";
  const std::string dest = scratch / "dest";
  std::string command = c.command;
  command.replace(command.find("{zip}"), 5, zip);
  run("cd " + source.path() + " && " + command);
  const Result<void> result = unzip(zip, dest);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(treeOf(dest) == expected) << "the extracted tree differs from the source";
}

INSTANTIATE_TEST_SUITE_P(
    Tools, RealToolArchiveTest,
    ::testing::Values(ToolCase{"zip_stored", "zip", "zip -q -r -0 {zip} ."},
                      ToolCase{"zip_deflated", "zip", "zip -q -r -9 {zip} ."},
                      ToolCase{"zip_streamedToAPipe_dataDescriptors", "zip", "zip -q -r - . | cat > {zip}"},
                      ToolCase{"zip_forcedZip64", "zip", "zip -q -r -fz {zip} ."},
                      ToolCase{"bsdtar_deflated", "bsdtar", "bsdtar --format zip -cf {zip} ."},
                      ToolCase{"bsdtar_stored", "bsdtar",
                               "bsdtar --format zip --options zip:compression=store -cf {zip} ."},
                      ToolCase{"python_zipfile_deflated", python, pythonZipAll + " {zip} deflated plain"},
                      ToolCase{"python_zipfile_stored", python, pythonZipAll + " {zip} stored plain"},
                      ToolCase{"python_zipfile_forcedZip64", python, pythonZipAll + " {zip} deflated zip64"}),
    [](const ::testing::TestParamInfo<ToolCase>& info) { return info.param.name; });

TEST_F(RealArchiveTest, StreamedEntryFromAPipeHasADataDescriptorAndZip64Records) {
  ASSERT_FALSE(findProgram("zip").empty()) << "zip is not installed (scripts/install-deps installs it)";
  const std::string zip = scratch / "stream.zip";
  run("cd " + source.path() + " && cat bin/text.log | zip -q - - > " + zip);
  const Result<void> result = unzip(zip, scratch / "dest");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(treeOf(scratch / "dest") == (Tree{{"-", expected.at("bin/text.log")}}));
}

TEST_F(RealArchiveTest, Bzip2EntriesAreRefusedAlthoughTheArchiveIsSound) {
  ASSERT_FALSE(findProgram("zip").empty()) << "zip is not installed (scripts/install-deps installs it)";
  const std::string zip = scratch / "bzip2.zip";
  run("cd " + source.path() + " && zip -q -Z bzip2 " + zip + " readme.txt");
  const Result<void> result = unzip(zip, scratch / "dest");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "zip: unsupported compression algorithm");
  EXPECT_EQ(treeOf(scratch / "dest"), Tree{}) << "the parent folder is made, the file is not";
}

}  // namespace
}  // namespace virelune

namespace virelune {
namespace {

// --- what an extraction tells of what it wrote -----------------------------------

// Every file written is told with the facts of the bytes written, whichever
// way its data was stored; a name written twice is told twice, a skipped
// companion not at all, and the archive's folder entries by their places.
TEST_F(UnzipTest, ExtractionTellsEachFileItWroteFromItsOwnBytes) {
  const std::string large = sampleData(3 * 256 * 1024 + 17, 4);  // several pieces of the copy
  const std::string companion = std::string("\x00\x05\x16\x07", 4) + "attributes";
  writeZip(archive, {
                        {"Contents/", ""},
                        {"Contents/Resources/big.bin", large},
                        {"Contents/stored.txt", "stored", false},
                        testing::programItem("Contents/MacOS/tool", "tool"),
                        {"Contents/._stored.txt", companion, false},
                        testing::linkItem("Contents/current", "stored.txt"),
                        {"/Contents/./stored.txt", "stored again"},
                        {"Contents/._notes", "no companion: its first bytes were read to tell"},
                    });
  const Result<ExtractedArchive> done = extractArchive(archive, dest);
  ASSERT_TRUE(done) << done.error().message;

  struct Told {
    std::size_t entry;
    std::string path;
    std::uint32_t mode;
    std::string content;
  };
  const std::vector<Told> told = {
      {1, "Contents/Resources/big.bin", 0666, large},
      {2, "Contents/stored.txt", 0666, "stored"},
      {3, "Contents/MacOS/tool", 0777, "tool"},
      {6, "Contents/stored.txt", 0666, "stored again"},
      {7, "Contents/._notes", 0666, "no companion: its first bytes were read to tell"},
  };
  ASSERT_EQ(done->files.size(), told.size());
  for (std::size_t i = 0; i < told.size(); ++i) {
    SCOPED_TRACE(told[i].path);
    const ExtractedFile& file = done->files[i];
    EXPECT_EQ(file.entry, told[i].entry);
    EXPECT_EQ(file.path, told[i].path);
    EXPECT_EQ(file.mode, told[i].mode);
    EXPECT_EQ(file.size, told[i].content.size());
    EXPECT_EQ(file.crc32, testing::crc32Of(told[i].content));
    EXPECT_EQ(file.sha256, testing::sha256Of(told[i].content));
  }
  EXPECT_EQ(done->folders, std::vector<std::string>{"Contents"});
  ASSERT_EQ(done->plan.links.size(), 1u);
  EXPECT_EQ(done->plan.links[0].path, "Contents/current");
  EXPECT_EQ(done->plan.links[0].target, "stored.txt");
}

}  // namespace
}  // namespace virelune
