#include "base/install_transaction.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "support/file_tree.h"
#include "support/recording_flushes.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

namespace virelune::testing {
namespace {

// The folders flushed, with how often, and the barriers, in order.
struct Flushed {
  std::map<std::string, int> folders;
  std::vector<std::string> barriers;
};

Flushed flushedBy(const RecordingFlushes& flushes, const std::string& root) {
  Flushed out;
  for (const FlushEvent& event : flushes.events()) {
    const std::string relative = event.path == root ? "." : event.path.substr(root.size() + 1);
    if (event.kind == FlushEvent::folder) ++out.folders[relative];
    if (event.kind == FlushEvent::barrier) out.barriers.push_back(relative);
  }
  return out;
}

// finish() flushes each folder whose entries changed once, only those, and
// with nothing staged its last flush is the barrier on the transaction's
// root. A folder made below an existing one changes that one; a rename
// changes both sides; a removal changes nothing.
TEST(InstallTransaction, FinishFlushesEachChangedFolderOnceAndEndsWithTheBarrierWhenNothingWasStaged) {
  ScopedUmask mask(022);
  TempDir dir;
  makeTree(dir.path(), {"root/old/file=old", "root/kept/inner/", "root/gone/x=1", "other/"});
  RecordingFlushes flushes;
  InstallTransaction install(flushes, dir / "root");
  ASSERT_TRUE(install.makeDirs(dir / "root/new/deeper"));
  ASSERT_TRUE(install.makeDirs(dir / "root/kept/inner"));  // already there: no change
  ASSERT_TRUE(install.rename(dir / "root/old", dir / "other/old"));
  ASSERT_TRUE(install.removeTree(dir / "root/gone"));
  Result<FileHandle> file = openFile(dir / "root/new/deeper/f", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(file);
  install.wroteFile(std::move(*file));
  install.touched(dir / "root/kept");  // a link made there
  ASSERT_TRUE(install.finish());

  const Flushed flushed = flushedBy(flushes, dir.path());
  const std::map<std::string, int> once = {{"other", 1}, {"root/kept", 1}, {"root/new", 1}, {"root/new/deeper", 1}};
  EXPECT_EQ(flushed.folders, once);
  EXPECT_EQ(flushed.barriers, std::vector<std::string>{"root"});
  ASSERT_FALSE(flushes.events().empty());
  EXPECT_EQ(show(flushes.events().back()), "barrier " + dir / "root");
}

// A staged copy's barrier comes before anything installed is touched: when
// it fails, the installed tree, its backup folder and the staged tree are
// all as they were. When it succeeds, the staged copy is renamed in and
// finish() issues no second barrier.
TEST(InstallTransaction, AStagedTreesBarrierComesBeforeAnythingInstalledMoves) {
  const std::vector<std::string> before = {"scratch/App/f=new", "App/f=old", "Backup/App/f=older", "Backup/junk=j"};
  for (const bool barrierFails : {true, false}) {
    SCOPED_TRACE(barrierFails ? "the barrier fails" : "the barrier succeeds");
    ScopedUmask mask(022);
    TempDir dir;
    makeTree(dir.path(), before);
    RecordingFlushes flushes;
    if (barrierFails) flushes.failOn(dir / "scratch/App", EIO);
    InstallTransaction install(flushes, dir.path());
    const Result<void> replaced =
        install.replaceWithBackup(dir / "App", StagedCopy{dir / "scratch/App", StagedCopy::tree}, dir / "Backup/App");
    if (barrierFails) {
      ASSERT_FALSE(replaced);
      EXPECT_EQ(replaced.error().message, "fsync " + dir / "scratch/App" + ": Input/output error");
      EXPECT_EQ(listTree(dir.path()),
                "App/ 755\nApp/f 644 \"old\"\nBackup/ 755\nBackup/App/ 755\n"
                "Backup/App/f 644 \"older\"\nBackup/junk 644 \"j\"\nscratch/ 755\n"
                "scratch/App/ 755\nscratch/App/f 644 \"new\"\n");
      continue;
    }
    ASSERT_TRUE(replaced) << replaced.error().message;
    ASSERT_TRUE(install.finish());
    EXPECT_EQ(listTree(dir.path()),
              "App/ 755\nApp/f 644 \"new\"\nBackup/ 755\nBackup/App/ 755\nBackup/App/f 644 \"old\"\nscratch/ 755\n");
    const Flushed flushed = flushedBy(flushes, dir.path());
    EXPECT_EQ(flushed.barriers, std::vector<std::string>{"scratch/App"});
    const std::map<std::string, int> once = {{".", 1}, {"Backup", 1}, {"scratch", 1}};
    EXPECT_EQ(flushed.folders, once);
  }
}

// The audio folder shares its backup folder with the data archive's
// backup: a staged tree that takes its place keeps the other backups, and a
// repair puts a file over what stands, with no backup at all.
TEST(InstallTransaction, ASharedTreeAndARepairLeaveTheOtherBackupsAlone) {
  ScopedUmask mask(022);
  TempDir dir;
  makeTree(dir.path(), {"staged/Audio/a=new", "Audio/a=old", "Backup/Audio/a=older", "Backup/Game.bak=g",
                        "Game.new=fresh", "Game=damaged"});
  RecordingFlushes flushes;
  InstallTransaction install(flushes, dir.path());
  ASSERT_TRUE(install.replaceWithBackup(dir / "Audio", StagedCopy{dir / "staged/Audio", StagedCopy::sharedTree},
                                        dir / "Backup/Audio"));
  ASSERT_TRUE(install.replaceInPlace(dir / "Game", StagedCopy{dir / "Game.new", StagedCopy::file}));
  ASSERT_TRUE(install.finish());
  EXPECT_EQ(listTree(dir.path()),
            "Audio/ 755\nAudio/a 644 \"new\"\nBackup/ 755\nBackup/Audio/ 755\nBackup/Audio/a 644 \"old\"\n"
            "Backup/Game.bak 644 \"g\"\nGame 644 \"fresh\"\nstaged/ 755\n");
  const Flushed flushed = flushedBy(flushes, dir.path());
  EXPECT_EQ(flushed.barriers, (std::vector<std::string>{"staged/Audio", "Game.new"}));

  // A folder standing where the repaired file goes is removed, not entered.
  makeTree(dir.path(), {"Game2/inner=x", "Game2.new=fresh"});
  ASSERT_TRUE(install.replaceInPlace(dir / "Game2", StagedCopy{dir / "Game2.new", StagedCopy::file}));
  EXPECT_EQ(readFile(dir / "Game2"), "fresh");
}

}  // namespace
}  // namespace virelune::testing
