#include "metadata/version_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "support/file_status.h"
#include "support/forked_child.h"
#include "support/printable.h"
#include "support/scoped_settings.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace virelune {
namespace {

using namespace std::string_literals;
using testing::inodeFollowingLinks;
using testing::modeFollowingLinks;
using testing::readFile;
using testing::ScopedUmask;
using testing::TempDir;
using testing::writeFile;

// Printable form of one field: bytes outside printable ASCII as \xNN, long
// fields by their length and ends.
std::string shownField(const std::string& field) {
  const auto show = [](std::string_view text) { return testing::printable(text); };
  if (field.size() > 40) {
    return show(field.substr(0, 10)) + "...(" + std::to_string(field.size()) + " bytes)..." +
           show(field.substr(field.size() - 10));
  }
  return std::string("\"").append(show(field)).append("\"");
}

std::string shown(const versions& v) {
  return "setup=" + shownField(v.setup) + " audio=" + shownField(v.audio) + " game=" + shownField(v.game);
}

struct LoadCase {
  const char* name;
  std::string content;
  versions want;
};

std::vector<LoadCase> loadCases() {
  const std::string x65528(65528, 'x');
  const std::string x65529(65529, 'x');
  const std::string x65530(65530, 'x');
  return {
      {"empty file", "", {}},
      {"as saved", "setup=1.4\naudio=\ngame=7\n", {"1.4", "", "7"}},
      {"any order, no final line feed", "game=3\nsetup=1\naudio=2", {"1", "2", "3"}},
      {"capitals with blanks", "  SETUP  =  1.0  \n", {"1.0", "", ""}},
      {"mixed case with tabs", "\tSeTuP\t=\t1.0\t\n", {"1.0", "", ""}},
      {"Unicode blanks", "\xC2\xA0setup\xE3\x80\x80=\xE2\x80\x83 1.0\xC2\x85\n", {"1.0", "", ""}},
      {"capital I with dot above", "AUD\xC4\xB0O=5\n", {"", "5", ""}},
      {"only the first = splits", "audio=a=b\n", {"", "a=b", ""}},
      {"interior blanks in a value stay", "game = 1 2 \n", {"", "", "1 2"}},
      {"value keeps its case", "setup=Beta\n", {"Beta", "", ""}},
      {"no =, blank line, other key", "game\n\n   \nother=5\nsetupx=1\nse tup=1\n=4\n", {}},
      {"later line wins", "setup=1\nsetup=2\n", {"2", "", ""}},
      {"later empty value clears", "setup=1\nsetup=2\nsetup=\n", {"", "", ""}},
      {"# is no comment, just a key", "#game=3\n# game=4\ngame=5\n", {"", "", "5"}},
      {"CR LF", "setup=1\r\naudio=2\r\ngame=3\r\n", {"1", "2", "3"}},
      {"byte-order mark joins the first key", "\xEF\xBB\xBFsetup=1\naudio=2\n", {"", "2", ""}},
      // Carriage returns alone do not end lines: one line, split at its first =.
      {"CR only", "setup=1\raudio=2\rgame=3\r", {"1\raudio=2\rgame=3", "", ""}},
      {"NUL in a value", "setup=1\0x\naudio=\0\n"s, {"1\0x"s, "\0"s, ""}},
      {"NUL before a key", "\0setup=1\n"s, {}},
      {"invalid UTF-8 in a value",
       "setup=\xFF"
       "1.0\xFE\n",
       {"\xFF"
        "1.0\xFE",
        "", ""}},
      {"invalid UTF-8 in a key", "\xFFsetup=1\nsetup\xC0=2\n", {}},
      {"line of 65,535 bytes", "audio=1\nsetup=" + x65529 + "\ngame=2\n", {x65529, "1", "2"}},
      {"line of 65,536 bytes ends the reading", "audio=1\nsetup=" + x65530 + "\ngame=2\n", {"", "1", ""}},
      {"line of 65,535 bytes before CR LF", "setup=" + x65528 + "\r\ngame=2\r\n", {x65528, "", "2"}},
      {"line of 65,536 bytes with its CR", "audio=1\r\nsetup=" + x65529 + "\r\ngame=2\r\n", {"", "1", ""}},
      {"blank line of 65,536 bytes", "audio=1\n" + std::string(65536, ' ') + "\ngame=2\n", {"", "1", ""}},
      {"last line of 65,536 bytes", "audio=1\ngame=" + std::string(65531, '9'), {"", "1", ""}},
  };
}

TEST(LoadVersions, Table) {
  TempDir dir;
  const std::string path = dir / "versions.txt";
  for (const LoadCase& c : loadCases()) {
    writeFile(path, c.content);
    EXPECT_EQ(shown(loadVersions(path)), shown(c.want)) << c.name;
  }
}

TEST(LoadVersions, UnreadablePathGivesTheEmptyRecord) {
  TempDir dir;
  writeFile(dir / "file", "setup=1\n");
  ASSERT_TRUE(makeDirs(dir / "folder", 0755));
  for (const std::string& path : {dir / "missing", dir / "folder", dir / "file/versions.txt"}) {
    EXPECT_EQ(loadVersions(path), versions{}) << path;
  }
}

TEST(ShouldUpdate, Table) {
  struct Case {
    std::string local;
    std::string remote;
    bool want;
  };
  const Case cases[] = {
      {"", "", false},
      {"1.0", "", false},
      {"1.0", " \t ", false},
      {"", "\xC2\xA0", false},
      {"", "1.0", true},
      {" \t\r\n", "1.0", true},
      {" 1.0 ", "1.0", false},
      {"1.0",
       "\xE3\x80\x80"
       "1.0\n",
       false},
      {"1.0", "1.0", false},
      {"1.0", "1.0a", true},
      {"2.0", "1.0", true},  // no version order: going back is an update
      {"alpha", "Alpha", true},
      {"Beta", "beta", true},
      {"1.0", "1 .0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shouldUpdate(c.local, c.remote), c.want)
        << "local " << shownField(c.local) << " remote " << shownField(c.remote);
  }
}

TEST(ShouldUpdate, EverythingIsDueWithoutARecord) {
  TempDir dir;
  const versions none = loadVersions(dir / "versions.txt");
  EXPECT_TRUE(shouldUpdate(none.setup, "1"));
  EXPECT_TRUE(shouldUpdate(none.audio, "a"));
  EXPECT_FALSE(shouldUpdate(none.game, " "));
}

TEST(SaveVersions, WritesTheThreeLinesByteForByte) {
  struct Case {
    versions record;
    std::string want;
  };
  const Case cases[] = {
      {{"1.4", "", "7"}, "setup=1.4\naudio=\ngame=7\n"},
      {{}, "setup=\naudio=\ngame=\n"},
      // Handed-in texts are written unchanged: blanks, "=", "#", bytes.
      {{" a ", "x=y", "#"}, "setup= a \naudio=x=y\ngame=#\n"},
      {{"\xFF\0"s, "\xC3\xA9", "v\r"}, "setup=\xFF\0\naudio=\xC3\xA9\ngame=v\r\n"s},
  };
  TempDir dir;
  const std::string path = dir / "versions.txt";
  for (const Case& c : cases) {
    Result<void> saved = saveVersions(path, c.record);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(shownField(readFile(path)), shownField(c.want));
  }
}

TEST(SaveVersions, RoundTrip) {
  const versions records[] = {
      {"1.4", "", "7"},
      {"", "", ""},
      {"a=b", "Beta", "#1"},
      {"\xC3\xA9t\xC3\xA9",
       "\xEF\xBB\xBF"
       "1",
       "1 2"},
      {std::string(65529, 's'), std::string(65529, 'a'), std::string(65530, 'g')},
  };
  TempDir dir;
  const std::string path = dir / "versions.txt";
  for (const versions& record : records) {
    ASSERT_TRUE(saveVersions(path, record));
    EXPECT_EQ(shown(loadVersions(path)), shown(record));
  }
}

TEST(SaveVersions, CreatesWithMode0644UnderTheMask) {
  struct Case {
    mode_t mask;
    int want;
  };
  for (const Case& c : {Case{022, 0644}, Case{027, 0640}, Case{0, 0644}}) {
    TempDir dir;
    ScopedUmask mask(c.mask);
    ASSERT_TRUE(saveVersions(dir / "versions.txt", {"1", "2", "3"}));
    EXPECT_EQ(modeFollowingLinks(dir / "versions.txt"), c.want) << std::oct << c.mask;
  }
}

// The record is replaced whole by a rename, so that a power cut leaves the
// old one or the new one; the new file keeps the old one's bits, and nothing
// is left beside it.
TEST(SaveVersions, ReplacesAnExistingFileKeepingItsMode) {
  TempDir dir;
  const std::string path = dir / "versions.txt";
  writeFile(path,
            "# installed versions\nsetup = 0.9\nextra=1\n\nno equals here\nAUDIO=3\n" + std::string(5000, 'z') + "\n");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const ino_t inode = inodeFollowingLinks(path);

  ASSERT_TRUE(saveVersions(path, {"1.0", "2", ""}));
  EXPECT_EQ(readFile(path), "setup=1.0\naudio=2\ngame=\n");
  EXPECT_EQ(modeFollowingLinks(path), 0600);
  EXPECT_NE(inodeFollowingLinks(path), inode);
  EXPECT_FALSE(exists(path + ".tmp"));
}

// A stale temporary file from a cut run is overwritten, and a link to the
// record is written through, not replaced by a file of its own.
TEST(SaveVersions, StaleTemporaryFileAndLinkedRecord) {
  TempDir dir;
  const std::string path = dir / "versions.txt";
  writeFile(path + ".tmp", std::string(100, 'x'));
  ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0777), 0);
  ASSERT_TRUE(saveVersions(path, {"1", "2", "3"}));
  EXPECT_EQ(readFile(path), "setup=1\naudio=2\ngame=3\n");
  EXPECT_FALSE(exists(path + ".tmp"));

  writeFile(dir / "elsewhere.txt", "setup=0\n");
  const std::string linked = dir / "linked.txt";
  ASSERT_EQ(::symlink("elsewhere.txt", linked.c_str()), 0);
  ASSERT_TRUE(saveVersions(linked, {"4", "5", "6"}));
  EXPECT_EQ(readFile(dir / "elsewhere.txt"), "setup=4\naudio=5\ngame=6\n");
  Result<EntryType> type = entryType(linked);
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, EntryType::symlink);
}

TEST(SaveVersions, FailuresNameThePathAndLeaveWhatWasThere) {
  TempDir dir;
  ASSERT_TRUE(makeDirs(dir / "folder/inside", 0755));
  writeFile(dir / "file", "kept");

  Result<void> toFolder = saveVersions(dir / "folder", {"1", "2", "3"});
  ASSERT_FALSE(toFolder);
  EXPECT_EQ(toFolder.error().message, "open " + dir / "folder" + ": Is a directory");
  Result<std::vector<DirEntry>> entries = listDir(dir / "folder");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "inside");

  Result<void> underFile = saveVersions(dir / "file/versions.txt", {"1", "2", "3"});
  ASSERT_FALSE(underFile);
  EXPECT_EQ(underFile.error().message, "open " + dir / "file/versions.txt" + ": Not a directory");
  EXPECT_EQ(readFile(dir / "file"), "kept");

  Result<void> noParent = saveVersions(dir / "missing/versions.txt", {"1", "2", "3"});
  ASSERT_FALSE(noParent);
  EXPECT_EQ(noParent.error().message, "open " + dir / "missing/versions.txt" + ": No such file or directory");
}

// What a crash, a sync tool or another program can leave at the temporary
// name: the save removes it without following it, so nothing outside the
// record's folder is written, created or changed in mode, and the record
// becomes a plain file with the new content.
TEST(SaveVersions, WhateverStandsAtTheTemporaryNameIsReplacedNeverFollowed) {
  struct Case {
    std::string name;
    std::function<void(const std::string& tmp, const std::string& record, const std::string& outside)> plant;
  };
  const Case cases[] = {
      {"a link to a file outside",
       [](const std::string& tmp, const std::string&, const std::string& outside) {
         ASSERT_EQ(::symlink((outside + "/theirs").c_str(), tmp.c_str()), 0);
       }},
      {"a dangling link to outside",
       [](const std::string& tmp, const std::string&, const std::string& outside) {
         ASSERT_EQ(::symlink((outside + "/absent").c_str(), tmp.c_str()), 0);
       }},
      {"a link to the record itself", [](const std::string& tmp, const std::string& record,
                                         const std::string&) { ASSERT_EQ(::symlink(record.c_str(), tmp.c_str()), 0); }},
      {"a FIFO", [](const std::string& tmp, const std::string&,
                    const std::string&) { ASSERT_EQ(::mkfifo(tmp.c_str(), 0644), 0); }},
      {"a folder with files",
       [](const std::string& tmp, const std::string&, const std::string&) {
         ASSERT_TRUE(makeDirs(tmp + "/inner", 0755));
         writeFile(tmp + "/inner/file", "x");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, outside;
    writeFile(outside / "theirs", "their data");
    ASSERT_EQ(::chmod((outside / "theirs").c_str(), 0600), 0);
    const std::string path = dir / "versions.txt";
    writeFile(path, "setup=0\n");
    c.plant(path + ".tmp", path, outside.path());
    const Result<int> status = testing::forkedStatus([&] {
      (void)::alarm(10);  // a FIFO opened for writing would wait for ever
      return saveVersions(path, {"1", "2", "3"}) ? 0 : 1;
    });
    ASSERT_TRUE(status) << status.error().message;
    ASSERT_TRUE(WIFEXITED(*status)) << "the save hung or crashed";
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(entryType(path), EntryType::regular);
    EXPECT_EQ(readFile(path), "setup=1\naudio=2\ngame=3\n");
    EXPECT_FALSE(entryType(path + ".tmp")) << "the temporary name stayed";
    EXPECT_EQ(readFile(outside / "theirs"), "their data");
    EXPECT_EQ(modeFollowingLinks(outside / "theirs"), 0600);
    EXPECT_FALSE(entryType(outside / "absent")) << "a file was created through the dangling link";
  }
}

// A FIFO, socket or device at the record is no record: reading it neither
// waits nor finds versions, and the next save puts a plain record in its
// place through the temporary file, so the next start is ordinary.
TEST(LoadVersions, AFifoAtTheRecordReadsAsNoneAndTheSaveReplacesIt) {
  TempDir dir;
  const std::string path = dir / "versions.txt";
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  const Result<int> status = testing::forkedStatus([&] {
    (void)::alarm(10);
    const versions read = loadVersions(path);
    if (!read.setup.empty() || !read.audio.empty() || !read.game.empty()) return 2;
    return saveVersions(path, {"1", "2", "3"}) ? 0 : 1;
  });
  ASSERT_TRUE(status) << status.error().message;
  ASSERT_TRUE(WIFEXITED(*status)) << "hung on the FIFO";
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(entryType(path), EntryType::regular);
  EXPECT_EQ(shown(loadVersions(path)), shown({"1", "2", "3"}));
}

// A temporary file that cannot be made or written for want of room is the
// save's failure, with the file system's words: the old record is never
// rewritten in place, where a power cut could tear it. The disks are small
// tmpfs mounts: one with no file entry left for the temporary file, one
// with no block left for its content.
TEST(SaveVersions, AFullDiskFailsWithItsWordsAndLeavesTheOldRecordWhole) {
  struct Case {
    std::string name;
    std::string options;
    bool fill;  // fill the disk's blocks before the save
    std::string error;
  };
  const Case cases[] = {
      {"no file entry left", "nr_inodes=2", false, "open {tmp}: No space left on device"},
      {"no block left", "size=64k", true, "write {tmp}: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string disk = dir / "disk";
    ASSERT_TRUE(makeDirs(disk, 0755));
    const std::string path = disk + "/versions.txt";
    const std::string report = dir / "report";
    const Result<int> status = testing::onSmallDisk(disk, c.options, [&] {
      writeFile(path, "setup=0\naudio=0\ngame=0\n");
      if (c.fill) {
        Result<FileHandle> filler = openFile(disk + "/filler", O_WRONLY | O_CREAT, 0644);
        if (!filler) return 3;
        const std::string block(4096, 'f');
        while (writeAll(*filler, block)) {
        }
      }
      const Result<void> saved = saveVersions(path, {"1", "2", "3"});
      writeFile(report, saved ? "saved" : saved.error().message);
      if (readFile(path) != "setup=0\naudio=0\ngame=0\n") return 4;
      if (entryType(path + ".tmp")) return 5;
      return 0;
    });
    ASSERT_TRUE(status) << status.error().message;
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == testing::cannotMountSmallDisk) {
      GTEST_SKIP() << "no small tmpfs can be mounted here (needs the right to make a mount namespace)";
    }
    ASSERT_TRUE(WIFEXITED(*status));
    std::string want = c.error;
    want.replace(want.find("{tmp}"), 5, path + ".tmp");
    EXPECT_EQ(readFile(report), want);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << "4: the old record changed, 5: the temporary file stayed";
  }
}

}  // namespace
}  // namespace virelune
