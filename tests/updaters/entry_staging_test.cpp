#include "updaters/entry_staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/archive_image.h"
#include "support/env_guard.h"
#include "support/file_tree.h"
#include "support/recording_flushes.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"
#include "transfer/zip/unzip.h"

namespace virelune {
namespace {

using testing::EnvGuard;
using testing::imageOf;
using testing::indexFor;
using testing::keptIndexFor;
using testing::linkItem;
using testing::listTree;
using testing::programItem;
using testing::readFile;
using testing::RecordingFlushes;
using testing::ScopedUmask;
using testing::TempDir;
using testing::writeFile;
using testing::ZipItem;
using testing::zipOf;

const ComponentTree bundleTree{ComponentTree::bundle, "Virelune.app"};
const ComponentTree audioTree{ComponentTree::audio};

const std::vector<ZipItem> oldBundle = {
    {"Virelune.app/Contents/Info.plist", "version 1"},
    programItem("Virelune.app/Contents/MacOS/virelune", "the program"),
    {"Virelune.app/Contents/Resources/en.lproj/a.strings", "hello"},
    {"Virelune.app/Contents/Resources/gone.png", "gone"},
    programItem("Virelune.app/Contents/Frameworks/F.framework/Versions/A/F", "framework"),
    linkItem("Virelune.app/Contents/Frameworks/F.framework/Versions/Current", "A"),
    linkItem("Virelune.app/Contents/Frameworks/F.framework/F", "Versions/Current/F"),
};
const std::vector<ZipItem> newBundle = {
    {"Virelune.app/", ""},
    {"Virelune.app/Contents/Info.plist", "version 2"},
    programItem("Virelune.app/Contents/MacOS/virelune", "the program"),
    {"Virelune.app/Contents/Resources/en.lproj/a.strings", "hello"},
    {"Virelune.app/Contents/Resources/b.png", "new picture"},
    programItem("Virelune.app/Contents/Frameworks/F.framework/Versions/A/F", "framework"),
    linkItem("Virelune.app/Contents/Frameworks/F.framework/Versions/Current", "A"),
    linkItem("Virelune.app/Contents/Frameworks/F.framework/F", "Versions/Current/F"),
    {"README.txt", "beside the bundle"},
};
const std::vector<ZipItem> oldAudio = {
    {"Audio/same.ogg", "same sound"},
    {"Audio/changed.ogg", "old sound"},
    {"Audio/Sfx/s.ogg", "splash"},
    linkItem("Audio/theme.ogg", "same.ogg"),
};
const std::vector<ZipItem> newAudio = {
    {"Audio/same.ogg", "same sound"},       {"Audio/changed.ogg", "new sound"},      {"Audio/Sfx/s.ogg", "splash"},
    programItem("Audio/tool", "#!/bin/sh"), linkItem("Audio/theme.ogg", "same.ogg"),
};

class EntryStagingTest : public ::testing::Test {
 protected:
  struct Staged {
    Result<ArchiveIndex> index;
    std::set<std::string> fetched;  // the names of the records the plan asked for
  };

  // Unpacks `items` whole, as a full install does, below `at`.
  static void unpack(const std::vector<ZipItem>& items, const std::string& at, const std::string& name) {
    writeFile(at + "/" + name, zipOf(items));
    Result<void> done = unzip(at + "/" + name, at + "/tree", nullptr, Durability::unflushed);
    ASSERT_TRUE(done) << done.error().message;
  }

  // Lists `items` (from their index unless `bare`), plans against `kept`,
  // makes an image holding only the records asked for and stages from it
  // and from `installed`.
  Staged stage(const std::vector<ZipItem>& items, const ComponentTree& tree, const ArchiveIndex& kept,
               const std::string& installed, bool bare = false, const std::function<void(ArchiveIndex&)>& edit = {},
               const std::function<void(std::string&)>& spoil = {}) {
    Staged out{fail("not staged"), {}};
    const std::string archive = zipOf(items);
    writeFile(dir_ / "new.zip", archive);
    Result<ZipArchive> zip = openArchive(dir_ / "new.zip");
    EXPECT_TRUE(zip);
    if (!zip) return out;
    ArchiveIndex index = indexFor(items);
    if (edit) edit(index);
    Result<EntryList> list = bare ? makeDirectoryList(*zip, tree) : makeIndexedList(*zip, index, tree);
    EXPECT_TRUE(list) << list.error().message;
    if (!list) return out;
    const EntryPlan plan = planEntries(*list, kept);
    for (const std::uint64_t record : plan.records) out.fetched.insert(items[record].name);
    std::string image = imageOf(archive, std::set<std::uint64_t>(plan.records.begin(), plan.records.end()));
    if (spoil) spoil(image);
    writeFile(dir_ / "image.zip", image);
    InstallTransaction install(flushes_, dir_.path());
    out.index = stageEntries(*list, plan, tree, {dir_ / "image.zip", installed}, staging_, install);
    return out;
  }

  ScopedUmask mask_{022};
  TempDir dir_;
  RecordingFlushes flushes_;
  const std::string staging_ = dir_ / "staging";
};

// Only the changed files are fetched (and, without an index, the links);
// the rest comes from the installed copy, and the staged tree is the one a
// full install of the new archive makes, links and programs included.
TEST_F(EntryStagingTest, TheStagedTreeIsTheFullInstallsWithOnlyTheChangedEntriesFetched) {
  struct Case {
    const char* what;
    ComponentTree tree;
    std::vector<ZipItem> before, after;
    std::string prefix;  // the part of the unpacked tree that the component is
    bool bare;
    std::set<std::string> fetched;
  };
  const std::string frameworks = "Virelune.app/Contents/Frameworks/F.framework/";
  const std::vector<Case> cases = {
      {"bundle, indexed",
       bundleTree,
       oldBundle,
       newBundle,
       "Virelune.app/",
       false,
       {"Virelune.app/Contents/Info.plist", "Virelune.app/Contents/Resources/b.png"}},
      {"bundle, central directory",
       bundleTree,
       oldBundle,
       newBundle,
       "Virelune.app/",
       true,
       {"Virelune.app/Contents/Info.plist", "Virelune.app/Contents/Resources/b.png", frameworks + "Versions/Current",
        frameworks + "F"}},
      {"audio, indexed", audioTree, oldAudio, newAudio, "", false, {"Audio/changed.ogg", "Audio/tool"}},
      {"audio, central directory",
       audioTree,
       oldAudio,
       newAudio,
       "",
       true,
       {"Audio/changed.ogg", "Audio/tool", "Audio/theme.ogg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir old;
    TempDir full;
    unpack(c.before, old.path(), "old.zip");
    unpack(c.after, full.path(), "new.zip");
    const std::string installed = old / ("tree/" + c.prefix);
    // A reused file takes the list's mode, not the one it has on the disk.
    const std::string reused =
        c.tree.kind == ComponentTree::bundle ? "Contents/Resources/en.lproj/a.strings" : "Audio/same.ogg";
    ASSERT_EQ(::chmod((installed + "/" + reused).c_str(), 0700), 0);
    const Staged staged = stage(c.after, c.tree, keptIndexFor(c.before, c.prefix), installed, c.bare);
    ASSERT_TRUE(staged.index) << staged.index.error().message;
    EXPECT_EQ(staged.fetched, c.fetched);
    EXPECT_EQ(listTree(staging_), listTree(full / ("tree/" + c.prefix)));

    // The kept index of what was staged: the new archive's entries below
    // the component's root, as they stand.
    ArchiveIndex files = *staged.index;
    std::erase_if(files.entries, [](const IndexEntry& e) { return e.kind == IndexEntry::Kind::folder; });
    ArchiveIndex expected = keptIndexFor(c.after, c.prefix);
    EXPECT_EQ(formatIndex(files), formatIndex(expected));
  }
}

// A reused file is taken only as what the kept index says it is: anything
// else at its path, never followed and never waited on, takes the whole
// archive.
TEST_F(EntryStagingTest, AReusedFileThatChangedOnTheDiskIsAMisfit) {
  const std::string path = "Audio/same.ogg";
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> damages = {
      {"same size, other bytes", [](const std::string& at) { writeFile(at, "SAME SOUND"); }},
      {"truncated", [](const std::string& at) { ASSERT_EQ(::truncate(at.c_str(), 4), 0); }},
      {"deleted", [](const std::string& at) { ASSERT_EQ(::unlink(at.c_str()), 0); }},
      {"a link to the same bytes",
       [](const std::string& at) {
         writeFile(at + ".real", "same sound");
         ASSERT_EQ(::unlink(at.c_str()), 0);
         ASSERT_EQ(::symlink("same.ogg.real", at.c_str()), 0);
       }},
      {"a FIFO",
       [](const std::string& at) {
         ASSERT_EQ(::unlink(at.c_str()), 0);
         ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
       }},
      {"a folder",
       [](const std::string& at) {
         ASSERT_EQ(::unlink(at.c_str()), 0);
         ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
       }},
  };
  for (const auto& [what, damage] : damages) {
    for (const bool bare : {false, true}) {
      SCOPED_TRACE(std::string(what) + (bare ? ", central directory" : ", indexed"));
      TempDir old;
      unpack(oldAudio, old.path(), "old.zip");
      damage(old / ("tree/" + path));
      const Staged staged = stage(newAudio, audioTree, keptIndexFor(oldAudio), old / "tree", bare);
      ASSERT_FALSE(staged.index);
      EXPECT_EQ(staged.index.error().message, path + " changed on the disk");
      EXPECT_EQ(staged.index.error().kind, ErrorKind::misfit);
    }
  }
}

TEST_F(EntryStagingTest, AFetchedEntryThatIsNotTheListsIsAMisfit) {
  // The changed entry is stored, so that one byte of it is one byte of its
  // data in the archive.
  std::vector<ZipItem> after = newAudio;
  after[1].deflate = false;
  const std::string archive = zipOf(after);
  const std::size_t data = archive.find("new sound");
  ASSERT_NE(data, std::string::npos);
  struct Case {
    const char* what;
    std::function<void(ArchiveIndex&)> edit;
    std::function<void(std::string&)> spoil;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"another SHA-256 in the index",
       [](ArchiveIndex& i) { i.entries[1].sha256 = std::string(64, 'a'); },
       {},
       "sha256 of \"Audio/changed.ogg\" does not match"},
      {"a damaged byte in the image",
       {},
       [data](std::string& image) { image[data] = 'N'; },
       "Audio/changed.ogg not readable from the archive: zip: checksum error"},
      // Its local header (30 bytes and its name) read as zeros.
      {"its span not fetched",
       {},
       [data](std::string& image) { image.replace(data - 47, 4, 4, '\0'); },
       "Audio/changed.ogg not readable from the archive: zip: not a valid zip file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir old;
    unpack(oldAudio, old.path(), "old.zip");
    const Staged staged = stage(after, audioTree, keptIndexFor(oldAudio), old / "tree", false, c.edit, c.spoil);
    ASSERT_FALSE(staged.index);
    EXPECT_EQ(staged.index.error().message, c.reason);
    EXPECT_EQ(staged.index.error().kind, ErrorKind::misfit);
  }
}

// Where the installed copy is on another file system, no clone can be made:
// the reused files are copied, with the same result.
TEST_F(EntryStagingTest, ReusedFilesAreCopiedWhereNoCloneCanBeMade) {
  struct stat shared;
  struct stat local;
  if (::stat("/dev/shm", &shared) != 0 || ::stat(dir_.path().c_str(), &local) != 0 || shared.st_dev == local.st_dev) {
    GTEST_SKIP() << "no second file system at hand";
  }
  std::unique_ptr<TempDir> old;
  {
    EnvGuard env;
    env.set("TMPDIR", "/dev/shm");
    old = std::make_unique<TempDir>();
  }
  TempDir full;
  unpack(oldAudio, old->path(), "old.zip");
  unpack(newAudio, full.path(), "new.zip");
  const Staged staged = stage(newAudio, audioTree, keptIndexFor(oldAudio), *old / "tree");
  ASSERT_TRUE(staged.index) << staged.index.error().message;
  EXPECT_EQ(listTree(staging_), listTree(full / "tree"));
}

// Every file and folder of the staged tree is flushed before staging ends.
TEST_F(EntryStagingTest, TheStagedTreeIsFlushed) {
  TempDir old;
  unpack(oldBundle, old.path(), "old.zip");
  const Staged staged =
      stage(newBundle, bundleTree, keptIndexFor(oldBundle, "Virelune.app/"), old / "tree/Virelune.app");
  ASSERT_TRUE(staged.index) << staged.index.error().message;
  std::set<std::string> flushed;
  for (const testing::FlushEvent& event : flushes_.events()) flushed.insert(testing::show(event));
  std::set<std::string> due = {"folder " + staging_};
  walkTree(staging_, [&](const WalkEntry& entry) {
    if (entry.type == EntryType::regular) due.insert("file " + std::string(entry.path));
    // A folder is flushed once its entries are in it; one holding only
    // folders changed too.
    if (entry.type == EntryType::directory) due.insert("folder " + std::string(entry.path));
    return WalkStep::proceed;
  });
  for (const std::string& event : due) EXPECT_TRUE(flushed.contains(event)) << event;
}

// A repair writes the damaged paths again in place, never through a link
// that stands on the way, and leaves every other file as it was.
TEST_F(EntryStagingTest, ARepairWritesOnlyTheDamagedPathsInPlace) {
  for (const bool bare : {false, true}) {
    SCOPED_TRACE(bare ? "central directory" : "indexed");
    TempDir old;
    TempDir outside;
    unpack(newAudio, old.path(), "audio.zip");
    const std::string root = old / "tree";
    const std::string reference = listTree(root);
    struct stat untouched;
    ASSERT_EQ(::stat((root + "/Audio/same.ogg").c_str(), &untouched), 0);

    ASSERT_EQ(::unlink((root + "/Audio/changed.ogg").c_str()), 0);  // deleted
    ASSERT_EQ(::truncate((root + "/Audio/tool").c_str(), 2), 0);    // truncated
    ASSERT_EQ(::unlink((root + "/Audio/theme.ogg").c_str()), 0);    // relinked
    ASSERT_EQ(::symlink("changed.ogg", (root + "/Audio/theme.ogg").c_str()), 0);
    // A folder on the way replaced by a link that leads elsewhere.
    ASSERT_TRUE(removeTree(root + "/Audio/Sfx"));
    ASSERT_EQ(::symlink(outside.path().c_str(), (root + "/Audio/Sfx").c_str()), 0);
    const std::vector<std::string> damaged = {"Audio/changed.ogg", "Audio/tool", "Audio/theme.ogg", "Audio/Sfx/s.ogg"};

    const std::string archive = zipOf(newAudio);
    writeFile(dir_ / "new.zip", archive);
    Result<ZipArchive> zip = openArchive(dir_ / "new.zip");
    ASSERT_TRUE(zip);
    Result<EntryList> list =
        bare ? makeDirectoryList(*zip, audioTree) : makeIndexedList(*zip, indexFor(newAudio), audioTree);
    ASSERT_TRUE(list) << list.error().message;
    Result<EntryPlan> plan = planRepair(*list, damaged);
    ASSERT_TRUE(plan) << plan.error().message;
    writeFile(dir_ / "image.zip",
              imageOf(archive, std::set<std::uint64_t>(plan->records.begin(), plan->records.end())));

    InstallTransaction install(flushes_, root);
    Result<void> repaired = repairEntries(*list, *plan, audioTree, dir_ / "image.zip", root, install);
    ASSERT_TRUE(repaired) << repaired.error().message;
    ASSERT_TRUE(install.finish());
    EXPECT_EQ(listTree(root), reference);
    EXPECT_EQ(listTree(outside.path()), "");
    struct stat after;
    ASSERT_EQ(::stat((root + "/Audio/same.ogg").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, untouched.st_ino);
  }
}

}  // namespace
}  // namespace virelune
