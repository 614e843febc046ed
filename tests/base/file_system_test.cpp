#include "base/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptors_exhausted.h"
#include "support/file_status.h"
#include "support/file_tree.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

namespace virelune {
namespace {

using testing::DescriptorsExhausted;
using testing::inodeNotFollowingLinks;
using testing::listTree;
using testing::makeTree;
using testing::modeNotFollowingLinks;
using testing::readFile;
using testing::ScopedUmask;
using testing::TempDir;
using testing::writeFile;

void makeLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

void makeFolder(const std::string& path, mode_t mode = 0755) { ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path; }

bool isFolder(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isLink(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool isPresent(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

const char* typeName(EntryType type) {
  switch (type) {
    case EntryType::regular:
      return "file";
    case EntryType::directory:
      return "folder";
    case EntryType::symlink:
      return "link";
    case EntryType::other:
      return "other";
  }
  return "?";
}

// ---- makeDirs -------------------------------------------------------------

TEST(MakeDirs, CreatesMissingParentsWithTheModeUnderTheMask) {
  TempDir dir;
  {
    ScopedUmask mask(022);
    ASSERT_TRUE(makeDirs(dir / "a/b/c", 0755));
  }
  for (const char* made : {"a", "a/b", "a/b/c"}) {
    EXPECT_TRUE(isFolder(dir / made)) << made;
    EXPECT_EQ(modeNotFollowingLinks(dir / made), 0755) << made;
  }
  {
    ScopedUmask mask(027);
    ASSERT_TRUE(makeDirs(dir.path() + "/a//d/e/", 0755));
  }
  EXPECT_EQ(modeNotFollowingLinks(dir / "a/d"), 0750);
  EXPECT_EQ(modeNotFollowingLinks(dir / "a/d/e"), 0750);
  EXPECT_EQ(modeNotFollowingLinks(dir / "a"), 0755) << "an existing parent keeps its mode";
}

TEST(MakeDirs, ExistingFolderOrLinkToFolderIsSuccess) {
  TempDir dir;
  makeFolder(dir / "there", 0700);
  ASSERT_TRUE(makeDirs(dir / "there", 0755));
  EXPECT_EQ(modeNotFollowingLinks(dir / "there"), 0700) << "an existing folder is left as it is";

  makeLink("there", dir / "link");
  ASSERT_TRUE(makeDirs(dir / "link", 0755));
  EXPECT_TRUE(isLink(dir / "link"));

  // A link on the way is followed.
  ASSERT_TRUE(makeDirs(dir / "link/x/y", 0755));
  EXPECT_TRUE(isFolder(dir / "there/x/y"));
}

TEST(MakeDirs, SomethingElseInTheWayIsAnErrorNamingIt) {
  TempDir dir;
  writeFile(dir / "file", "data");
  makeLink("missing", dir / "dangling");
  makeLink("file", dir / "fileLink");
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {dir / "file", "mkdir " + dir / "file" + ": Not a directory"},
      {dir / "file/sub/deeper", "mkdir " + dir / "file" + ": Not a directory"},
      {dir / "fileLink", "mkdir " + dir / "fileLink" + ": Not a directory"},
      {dir / "dangling", "mkdir " + dir / "dangling" + ": File exists"},
  };
  for (const Case& c : cases) {
    Result<void> made = makeDirs(c.path, 0755);
    ASSERT_FALSE(made) << c.path;
    EXPECT_EQ(made.error().message, c.want);
  }
  EXPECT_EQ(readFile(dir / "file"), "data");
  EXPECT_TRUE(isLink(dir / "dangling"));
  EXPECT_FALSE(isPresent(dir / "missing"));
}

// ---- removeTree, removeEntry ----------------------------------------------

// Each case builds a tree, removes one path in it and lists what is left.
// Links point out of the removed tree, so a removal that followed one would
// take what lies outside with it.
TEST(RemoveTree, RemovesWhatThePathNamesAndNothingElse) {
  struct Case {
    std::string name;
    std::vector<std::string> before;
    std::string removed;
    std::string after;
    // Also a named pipe "tree/a/fifo", and "tree/closed-file" without any
    // permission bits: neither kind may stop the removal.
    bool oddEntries = false;
  };
  const std::vector<Case> cases = {
      {"nested folders, files, an empty folder, a pipe and a closed file",
       {"tree/a/b/c/deep=2", "tree/empty/", "tree/top=1", "tree/closed-file=3", "keep=k"},
       "tree",
       "keep 644 \"k\"\n",
       true},
      {"links inside are removed as links",
       {"outside/keep=kept", "outsideFile=kept too", "tree/toFolder->../outside", "tree/toFile->../outsideFile",
        "tree/dangling->nowhere"},
       "tree",
       "outside/ 755\noutside/keep 644 \"kept\"\noutsideFile 644 \"kept too\"\n"},
      {"a link to a folder is removed as a link",
       {"outside/keep=kept", "rootLink->outside"},
       "rootLink",
       "outside/ 755\noutside/keep 644 \"kept\"\n"},
      {"a single file", {"file=x", "other=y"}, "file", "other 644 \"y\"\n"},
      {"a missing path", {"other=y"}, "missing", "other 644 \"y\"\n"},
      {"below a missing path", {"other=y"}, "missing/below/that", "other 644 \"y\"\n"},
  };
  const ScopedUmask mask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    makeTree(dir.path(), c.before);
    if (c.oddEntries) {
      ASSERT_EQ(::mkfifo((dir / "tree/a/fifo").c_str(), 0600), 0);
      ASSERT_EQ(::chmod((dir / "tree/closed-file").c_str(), 0), 0);
    }
    const Result<void> removed = removeTree(dir / c.removed);
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_FALSE(isPresent(dir / c.removed));
    EXPECT_EQ(listTree(dir.path()), c.after);
  }
}

TEST(RemoveEntry, RemovesOneFileLinkOrEmptyFolder) {
  TempDir dir;
  writeFile(dir / "file", "x");
  makeFolder(dir / "empty");
  makeFolder(dir / "target");
  writeFile(dir / "target/inside", "y");
  makeLink("target", dir / "link");
  for (const char* name : {"file", "empty", "link"}) {
    Result<void> removed = removeEntry(dir / name);
    EXPECT_TRUE(removed) << name << ": " << removed.error().message;
    EXPECT_FALSE(isPresent(dir / name)) << name;
  }
  EXPECT_EQ(readFile(dir / "target/inside"), "y") << "a link's target stays";
}

TEST(RemoveEntry, FailuresNameThePath) {
  TempDir dir;
  makeFolder(dir / "full");
  writeFile(dir / "full/inside", "y");

  Result<void> full = removeEntry(dir / "full");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "remove " + dir / "full" + ": Directory not empty");
  EXPECT_EQ(readFile(dir / "full/inside"), "y");

  Result<void> missing = removeEntry(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "remove " + dir / "missing" + ": No such file or directory");
}

// ---- renamePath -----------------------------------------------------------

TEST(RenamePath, MovesFilesAndFoldersAndReplacesAFile) {
  TempDir dir;
  writeFile(dir / "file", "new");
  makeFolder(dir / "folder");
  writeFile(dir / "folder/inside", "in");
  writeFile(dir / "old", "old");

  ASSERT_TRUE(renamePath(dir / "folder", dir / "moved"));
  EXPECT_EQ(readFile(dir / "moved/inside"), "in");
  EXPECT_FALSE(isPresent(dir / "folder"));

  ASSERT_TRUE(renamePath(dir / "file", dir / "old"));
  EXPECT_EQ(readFile(dir / "old"), "new");
  EXPECT_FALSE(isPresent(dir / "file"));
}

TEST(RenamePath, RefusesAnExistingFolderEvenAnEmptyOne) {
  TempDir dir;
  writeFile(dir / "file", "x");
  makeFolder(dir / "source");
  writeFile(dir / "source/inside", "s");
  makeFolder(dir / "empty");
  makeFolder(dir / "full");
  writeFile(dir / "full/inside", "f");

  for (const char* from : {"file", "source"}) {
    for (const char* to : {"empty", "full"}) {
      Result<void> renamed = renamePath(dir / from, dir / to);
      ASSERT_FALSE(renamed) << from << " -> " << to;
      EXPECT_EQ(renamed.error().message, "rename " + dir / from + " " + dir / to + ": File exists");
    }
  }
  EXPECT_EQ(readFile(dir / "file"), "x");
  EXPECT_EQ(readFile(dir / "source/inside"), "s");
  EXPECT_TRUE(isFolder(dir / "empty"));
  EXPECT_EQ(readFile(dir / "full/inside"), "f");
}

// A missing source is told apart from every other failure, as each call of
// this layer tells it (ErrorKind::notFound), with the same wording.
TEST(RenamePath, MissingSourceIsNotFound) {
  TempDir dir;
  Result<void> renamed = renamePath(dir / "missing", dir / "to");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message, "rename " + dir / "missing" + " " + dir / "to" + ": No such file or directory");
  EXPECT_EQ(renamed.error().kind, ErrorKind::notFound);
  makeFolder(dir / "folder");
  writeFile(dir / "file", "x");
  Result<void> ontoFolder = renamePath(dir / "file", dir / "folder");
  ASSERT_FALSE(ontoFolder);
  EXPECT_EQ(ontoFolder.error().kind, ErrorKind::failure);
}

// A link is not a folder even when it points at one: a file replaces the link
// itself, never what the link points at. A folder cannot replace a non-folder
// (the system refuses that), and then both stay as they were.
TEST(RenamePath, LinkToFolderTargetIsALink) {
  TempDir dir;
  makeFolder(dir / "pointedAt");
  writeFile(dir / "pointedAt/inside", "p");
  makeLink("pointedAt", dir / "linkA");
  makeLink("pointedAt", dir / "linkB");
  writeFile(dir / "file", "x");
  makeFolder(dir / "folder");

  ASSERT_TRUE(renamePath(dir / "file", dir / "linkA"));
  EXPECT_FALSE(isLink(dir / "linkA"));
  EXPECT_EQ(readFile(dir / "linkA"), "x");

  Result<void> folderOntoLink = renamePath(dir / "folder", dir / "linkB");
  ASSERT_FALSE(folderOntoLink);
  EXPECT_EQ(folderOntoLink.error().message, "rename " + dir / "folder" + " " + dir / "linkB" + ": Not a directory");
  EXPECT_TRUE(isLink(dir / "linkB"));
  EXPECT_TRUE(isFolder(dir / "folder"));

  EXPECT_EQ(readFile(dir / "pointedAt/inside"), "p");
}

TEST(RenamePath, MissingSourceNamesBothPaths) {
  TempDir dir;
  Result<void> renamed = renamePath(dir / "missing", dir / "to");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message, "rename " + dir / "missing" + " " + dir / "to" + ": No such file or directory");
}

// ---- openFile, writeAll, closeFile ----------------------------------------

TEST(OpenFile, CreationModeIsTakenUnderTheMask) {
  struct Case {
    mode_t mask;
    mode_t mode;
    int want;
  };
  const Case cases[] = {
      {022, 0644, 0644}, {022, 0666, 0644}, {077, 0666, 0600}, {0, 0666, 0666}, {027, 0755, 0750},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir / "created";
    (void)removeEntry(path);
    {
      ScopedUmask mask(c.mask);
      Result<FileHandle> file = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, c.mode);
      ASSERT_TRUE(file) << file.error().message;
    }
    EXPECT_EQ(modeNotFollowingLinks(path), c.want) << std::oct << "mask " << c.mask << " mode " << c.mode;
  }
}

TEST(OpenFile, TruncatesInPlaceKeepingModeAndInode) {
  TempDir dir;
  const std::string path = dir / "existing";
  writeFile(path, "old content");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const ino_t inode = inodeNotFollowingLinks(path);

  Result<FileHandle> file = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(file) << file.error().message;
  ASSERT_TRUE(writeAll(*file, "new"));
  ASSERT_TRUE(closeFile(*file));
  EXPECT_EQ(readFile(path), "new");
  EXPECT_EQ(modeNotFollowingLinks(path), 0600);
  EXPECT_EQ(inodeNotFollowingLinks(path), inode);
}

// Descriptors must not leak into the game the launcher starts.
TEST(OpenFile, DescriptorIsCloseOnExec) {
  TempDir dir;
  Result<FileHandle> file = openFile(dir / "f", O_WRONLY | O_CREAT, 0644);
  ASSERT_TRUE(file);
  EXPECT_TRUE(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(file->path(), dir / "f");
}

TEST(OpenFile, FailuresNameOperationAndPath) {
  TempDir dir;
  writeFile(dir / "file", "x");
  struct Case {
    std::string path;
    int flags;
    std::string reason;
  };
  const Case cases[] = {
      {dir.path(), O_WRONLY | O_CREAT | O_TRUNC, "Is a directory"},
      {dir / "file/below", O_WRONLY | O_CREAT | O_TRUNC, "Not a directory"},
      {dir / "missing/below", O_WRONLY | O_CREAT | O_TRUNC, "No such file or directory"},
      {dir / "missing", O_RDONLY, "No such file or directory"},
  };
  for (const Case& c : cases) {
    Result<FileHandle> file = openFile(c.path, c.flags, 0644);
    ASSERT_FALSE(file) << c.path;
    EXPECT_EQ(file.error().message, "open " + c.path + ": " + c.reason);
  }
}

TEST(WriteAll, WritesEveryByteOrReportsTheFailure) {
  TempDir dir;
  const std::string path = dir / "f";
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  {
    Result<FileHandle> file = openFile(path, O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(file);
    ASSERT_TRUE(writeAll(*file, big));
    ASSERT_TRUE(closeFile(*file));
    EXPECT_EQ(file->fd(), -1);
    EXPECT_TRUE(closeFile(*file)) << "closing again does nothing";
  }
  EXPECT_TRUE(readFile(path) == big);

  Result<FileHandle> readOnly = openFile(path, O_RDONLY, 0);
  ASSERT_TRUE(readOnly);
  Result<void> wrote = writeAll(*readOnly, "x");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().message, "write " + path + ": Bad file descriptor");
}

// ---- changeMode, exists, entryType ----------------------------------------

// Positioned reads leave the file position alone, stop only where the file
// ends, and refuse an offset no file can have rather than casting it.
TEST(ReadAt, ReadsAtTheOffsetUpToTheEndOfTheFile) {
  TempDir tmp;
  const std::string path = tmp / "data";
  writeFile(path, "0123456789");
  Result<FileHandle> file = openFile(path, O_RDONLY, 0);
  ASSERT_TRUE(file) << file.error().message;
  struct Case {
    std::uint64_t offset;
    std::size_t length;
    std::string read;
  };
  const std::vector<Case> cases = {
      {0, 4, "0123"}, {6, 4, "6789"}, {8, 10, "89"}, {10, 4, ""}, {1000, 4, ""}, {3, 0, ""},
  };
  for (const Case& c : cases) {
    std::string into(c.length, '?');
    Result<std::size_t> got = readAt(*file, into.data(), into.size(), c.offset);
    ASSERT_TRUE(got) << c.offset << ": " << got.error().message;
    EXPECT_EQ(into.substr(0, *got), c.read) << "at " << c.offset;
  }
  EXPECT_EQ(::lseek(file->fd(), 0, SEEK_CUR), 0) << "the file position moved";
  Result<std::uint64_t> size = fileSize(*file);
  ASSERT_TRUE(size) << size.error().message;
  EXPECT_EQ(*size, 10u);

  char byte = 0;
  const Result<std::size_t> huge = readAt(*file, &byte, 1, std::uint64_t{1} << 63);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "read " + path + ": Invalid argument");

  Result<FileHandle> folder = openFile(tmp.path(), O_RDONLY, 0);
  ASSERT_TRUE(folder) << folder.error().message;
  const Result<std::size_t> fromFolder = readAt(*folder, &byte, 1, 0);
  ASSERT_FALSE(fromFolder);
  EXPECT_EQ(fromFolder.error().message, "read " + tmp.path() + ": Is a directory");
}

// The size a mapping is then written through, with the blocks behind it on
// the disk already: a file left sparse would run out of room in a mapped
// write, where nothing can report it.
TEST(AllocateFile, SetsTheSizeWithItsBlocksClaimedAndNeverShrinks) {
  TempDir tmp;
  const std::string path = tmp / "data";
  Result<FileHandle> file = openFile(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  ASSERT_TRUE(file) << file.error().message;
  constexpr std::uint64_t size = 3 * 1024 * 1024 + 5;
  ASSERT_TRUE(allocateFile(*file, size));
  struct stat info;
  ASSERT_EQ(::fstat(file->fd(), &info), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), size);
  EXPECT_GE(static_cast<std::uint64_t>(info.st_blocks) * 512, size) << "left sparse";

  ASSERT_TRUE(allocateFile(*file, 10));
  ASSERT_EQ(::fstat(file->fd(), &info), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), size) << "a larger file was cut";
  ASSERT_TRUE(allocateFile(*file, 0));

  Result<FileHandle> readOnly = openFile(path, O_RDONLY, 0);
  ASSERT_TRUE(readOnly) << readOnly.error().message;
  const Result<void> refused = allocateFile(*readOnly, 2 * size);
  ASSERT_FALSE(refused);
#ifdef F_PREALLOCATE
  EXPECT_EQ(refused.error().message, "preallocate " + path + ": Bad file descriptor");
#else
  EXPECT_EQ(refused.error().message, "fallocate " + path + ": Bad file descriptor");
#endif
}

// A read from the file's position joins whatever pieces the data comes in
// and stops only at its end or at the length asked for: a pipe, as a shell's
// "<(command)" hands one over, whose writer pauses between pieces.
TEST(ReadUpTo, JoinsPiecesOfAPipeUntilItsEnd) {
  TempDir tmp;
  struct Case {
    std::size_t length;
    std::string read;
  };
  const Case cases[] = {{100, "0123456789"}, {10, "0123456789"}, {4, "0123"}, {0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string fifo = tmp / ("pipe" + std::to_string(c.length));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
      Result<FileHandle> out = openFile(fifo, O_WRONLY, 0);
      if (!out) return;
      for (const std::string_view piece : {"01", "234", "56789"}) {
        (void)writeAll(*out, piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
    });
    Result<FileHandle> in = openFile(fifo, O_RDONLY, 0);
    ASSERT_TRUE(in) << in.error().message;
    std::string into(c.length, '?');
    const Result<std::size_t> got = readUpTo(*in, into.data(), into.size());
    // The rest is drained, so the writer never writes into a closed pipe.
    std::string rest(100, '?');
    (void)readUpTo(*in, rest.data(), rest.size());
    writer.join();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(into.substr(0, *got), c.read);
  }

  char byte = 0;
  Result<FileHandle> folder = openFile(tmp.path(), O_RDONLY, 0);
  ASSERT_TRUE(folder) << folder.error().message;
  const Result<std::size_t> fromFolder = readUpTo(*folder, &byte, 1);
  ASSERT_FALSE(fromFolder);
  EXPECT_EQ(fromFolder.error().message, "read " + tmp.path() + ": Is a directory");
}

TEST(ChangeMode, SetsExactBitsFollowingLinks) {
  TempDir dir;
  ScopedUmask mask(022);
  writeFile(dir / "file", "x");
  makeFolder(dir / "folder");
  makeLink("file", dir / "link");

  ASSERT_TRUE(changeMode(dir / "file", 0777));
  EXPECT_EQ(modeNotFollowingLinks(dir / "file"), 0777) << "the mask does not apply";
  ASSERT_TRUE(changeMode(dir / "folder", 0700));
  EXPECT_EQ(modeNotFollowingLinks(dir / "folder"), 0700);
  ASSERT_TRUE(changeMode(dir / "link", 0640));
  EXPECT_EQ(modeNotFollowingLinks(dir / "file"), 0640);
  EXPECT_TRUE(isLink(dir / "link"));

  makeLink("missing", dir / "dangling");
  for (const char* name : {"missing", "dangling"}) {
    Result<void> changed = changeMode(dir / name, 0644);
    ASSERT_FALSE(changed) << name;
    EXPECT_EQ(changed.error().message, "chmod " + dir / name + ": No such file or directory");
  }
}

TEST(Exists, FollowsLinksAndCountsEveryFailureAsAbsent) {
  TempDir dir;
  writeFile(dir / "file", "x");
  makeFolder(dir / "folder");
  makeLink("file", dir / "toFile");
  makeLink("folder", dir / "toFolder");
  makeLink("missing", dir / "dangling");
  makeLink("loopB", dir / "loopA");
  makeLink("loopA", dir / "loopB");
  struct Case {
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {dir / "file", true},     {dir / "folder", true},      {dir / "toFile", true},
      {dir / "toFolder", true}, {dir / "dangling", false},   {dir / "loopA", false},
      {dir / "missing", false}, {dir / "file/below", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(exists(c.path), c.want) << c.path;
}

TEST(EntryType, DoesNotFollowTheLastLink) {
  TempDir dir;
  writeFile(dir / "file", "x");
  makeFolder(dir / "folder");
  makeLink("folder", dir / "toFolder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(entryType(dir / "file"), EntryType::regular);
  EXPECT_EQ(entryType(dir / "folder"), EntryType::directory);
  EXPECT_EQ(entryType(dir / "toFolder"), EntryType::symlink);
  EXPECT_EQ(entryType(dir / "fifo"), EntryType::other);
  Result<EntryType> missing = entryType(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "lstat " + dir / "missing" + ": No such file or directory");
}

// ---- listDir --------------------------------------------------------------

std::vector<std::string> described(const std::vector<DirEntry>& entries) {
  std::vector<std::string> out;
  for (const DirEntry& entry : entries) out.push_back(entry.name + " " + typeName(entry.type));
  return out;
}

TEST(ListDir, SortedByBytesWithTypes) {
  TempDir dir;
  makeFolder(dir / "a");
  writeFile(dir / "a.txt", "");
  writeFile(dir / "b", "");
  makeLink("a", dir / "B");
  makeLink("missing", dir / "c");
  ASSERT_EQ(::mkfifo((dir / "z").c_str(), 0600), 0);
  writeFile(dir / "\xC3\xA9", "");  // é, bytes above 0x7F sort after ASCII
  writeFile(dir / "\x7F", "");
  writeFile(dir / "0", "");

  Result<std::vector<DirEntry>> listed = listDir(dir.path());
  ASSERT_TRUE(listed) << listed.error().message;
  const std::vector<std::string> want = {
      "0 file", "B link", "a folder", "a.txt file", "b file", "c link", "z other", "\x7F file", "\xC3\xA9 file",
  };
  EXPECT_EQ(described(*listed), want);

  // Listing through a link lists what it points at.
  Result<std::vector<DirEntry>> throughLink = listDir(dir / "B");
  ASSERT_TRUE(throughLink);
  EXPECT_TRUE(throughLink->empty());
}

TEST(ListDir, FailuresNameThePath) {
  TempDir dir;
  writeFile(dir / "file", "");
  Result<std::vector<DirEntry>> missing = listDir(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + dir / "missing" + ": No such file or directory");
  Result<std::vector<DirEntry>> file = listDir(dir / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "open " + dir / "file" + ": Not a directory");
}

// ---- walkTree -------------------------------------------------------------

// root/
//   a/ x
//   a.txt
//   b/ c/ d
//      é
//   l -> b
//   é
class WalkTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "root";
    ASSERT_TRUE(makeDirs(root_ + "/a", 0755));
    ASSERT_TRUE(makeDirs(root_ + "/b/c", 0755));
    writeFile(root_ + "/a/x", "");
    writeFile(root_ + "/a.txt", "");
    writeFile(root_ + "/b/c/d", "");
    writeFile(root_ + "/b/\xC3\xA9", "");
    makeLink("b", root_ + "/l");
    writeFile(root_ + "/\xC3\xA9", "");
  }

  // Walks from `root`, describing each visit as "<path below the test
  // folder> <type>" or "<path> error: <message>", and answering `answer`.
  std::vector<std::string> walk(const std::string& root, const std::function<WalkStep(const std::string&)>& answer) {
    std::vector<std::string> visits;
    walkTree(root, [&](const WalkEntry& entry) {
      const std::string path(entry.path);
      std::string shown = path.substr(dir_.path().size() + 1);
      if (entry.error != nullptr) {
        shown += " error: " + entry.error->message;
      } else {
        shown += std::string(" ") + typeName(entry.type);
      }
      visits.push_back(shown);
      return answer(shown);
    });
    return visits;
  }

  static WalkStep proceed(const std::string&) { return WalkStep::proceed; }

  TempDir dir_;
  std::string root_;
};

TEST_F(WalkTreeTest, VisitsDepthFirstInByteOrderWithoutFollowingLinks) {
  const std::vector<std::string> want = {
      "root folder",     "root/a folder",   "root/a/x file",        "root/a.txt file", "root/b folder",
      "root/b/c folder", "root/b/c/d file", "root/b/\xC3\xA9 file", "root/l link",     "root/\xC3\xA9 file",
  };
  EXPECT_EQ(walk(root_, proceed), want);
}

TEST_F(WalkTreeTest, SkipFolderAndStop) {
  EXPECT_EQ(
      walk(root_, [](const std::string& v) { return v == "root/b folder" ? WalkStep::skipFolder : WalkStep::proceed; }),
      (std::vector<std::string>{"root folder", "root/a folder", "root/a/x file", "root/a.txt file", "root/b folder",
                                "root/l link", "root/\xC3\xA9 file"}));

  EXPECT_EQ(walk(root_, [](const std::string&) { return WalkStep::skipFolder; }),
            std::vector<std::string>{"root folder"});

  EXPECT_EQ(
      walk(root_, [](const std::string& v) { return v == "root/b/c folder" ? WalkStep::stop : WalkStep::proceed; }),
      (std::vector<std::string>{"root folder", "root/a folder", "root/a/x file", "root/a.txt file", "root/b folder",
                                "root/b/c folder"}));

  EXPECT_EQ(walk(root_, [](const std::string& v) { return v == "root/a/x file" ? WalkStep::stop : WalkStep::proceed; }),
            (std::vector<std::string>{"root folder", "root/a folder", "root/a/x file"}));
}

TEST_F(WalkTreeTest, RootThatIsMissingAFileOrALink) {
  EXPECT_EQ(walk(dir_ / "missing", proceed),
            std::vector<std::string>{"missing error: lstat " + dir_ / "missing" + ": No such file or directory"});
  EXPECT_EQ(walk(root_ + "/a.txt", proceed), std::vector<std::string>{"root/a.txt file"});
  EXPECT_EQ(walk(root_ + "/l", proceed), std::vector<std::string>{"root/l link"});
}

TEST_F(WalkTreeTest, FolderThatCannotBeListedArrivesWithItsError) {
  const std::string tooMany = ": Too many open files";
  {
    // Root is listed with the last descriptor; from then on folders fail.
    DescriptorsExhausted exhausted(1);
    const std::vector<std::string> visits = walk(root_, [&](const std::string& v) {
      if (v == "root folder") exhausted.take();
      return WalkStep::proceed;
    });
    const std::vector<std::string> want = {
        "root folder",     "root/a error: open " + root_ + "/a" + tooMany,
        "root/a.txt file", "root/b error: open " + root_ + "/b" + tooMany,
        "root/l link",     "root/\xC3\xA9 file",
    };
    EXPECT_EQ(visits, want);
  }
  {
    DescriptorsExhausted exhausted(1);
    const std::vector<std::string> visits = walk(root_, [&](const std::string& v) {
      if (v == "root folder") exhausted.take();
      return v.find(" error: ") != std::string::npos ? WalkStep::stop : WalkStep::proceed;
    });
    const std::vector<std::string> want = {"root folder", "root/a error: open " + root_ + "/a" + tooMany};
    EXPECT_EQ(visits, want);
  }
  {
    DescriptorsExhausted exhausted(1);
    exhausted.take();
    EXPECT_EQ(walk(root_, proceed), std::vector<std::string>{"root error: open " + root_ + tooMany});
  }
}

// A small file is read whole, and one byte past the limit tells a larger one,
// however the limit falls against the pieces the reading grows by; a pipe
// reads the same as a file.
TEST(ReadAtMost, GivesTheWholeFileOrOneByteMoreThanTheLimit) {
  const TempDir dir;
  struct Case {
    std::size_t size;
    std::size_t limit;
    std::size_t expected;
  };
  const Case cases[] = {
      {0, 10, 0},
      {10, 10, 10},
      {11, 10, 11},
      {5000, 10, 11},
      {200000, 300000, 200000},
      {200000, 65536, 65537},
      {200000, 131071, 131072},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
    const std::string path = dir / "file";
    writeFile(path, content);
    Result<FileHandle> file = openFile(path, O_RDONLY, 0);
    ASSERT_TRUE(file);
    const Result<std::string> read = readAtMost(*file, c.limit);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, content.substr(0, c.expected));
  }

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "key\nline\n", 9), 9);
  ::close(ends[1]);
  const FileHandle pipe(ends[0], "pipe");
  const Result<std::string> read = readAtMost(pipe, 64);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "key\nline\n");
}

}  // namespace
}  // namespace virelune
