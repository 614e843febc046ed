/*
 * Checks how an archive's entries become the list of one component, the bundle or the audio, and
 * how that list becomes a plan of what to reuse, make and fetch. The helper `listOf` writes a
 * small zip, opens it and lists it either from a separate index or from the central directory
 * alone, and many tests run both ways because the outcomes should agree. The planning tests then
 * compare a list with a kept index or with damaged paths. Failures come in two sorts that must
 * stay distinct: a misfit means the archive has to be taken whole, while other errors mean a full
 * install would refuse it too.
 */
#include "updaters/entry_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/archive_image.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace virelune {
namespace {

using testing::indexFor;
using testing::keptIndexFor;
using testing::linkItem;
using testing::programItem;
using testing::TempDir;
using testing::writeZip;
using testing::ZipItem;

// The bundle's entries are listed relative to "Virelune.app", while audio entries keep their
// "Audio/" prefix, so expected paths differ between the two trees.
const ComponentTree bundleTree{ComponentTree::bundle, "Virelune.app"};
const ComponentTree audioTree{ComponentTree::audio};

// Lists an archive of `items`: from its index (as `edit` leaves it) or,
// without `edit`, from its central directory alone.
Result<EntryList> listOf(const std::vector<ZipItem>& items, const ComponentTree& tree,
                         const std::function<void(ArchiveIndex&)>& edit = {}) {
  // Both `dir` and `zip` are local, so the returned list outlives them; a test that goes on to
  // read entry data has to open an archive of its own.
  TempDir dir;
  writeZip(dir / "a.zip", items);
  Result<ZipArchive> zip = openArchive(dir / "a.zip");
  if (!zip) return std::unexpected(zip.error());
  // An empty `std::function` tests false, so callers that want an unedited index pass a lambda
  // that does nothing instead of leaving `edit` out.
  if (!edit) return makeDirectoryList(*zip, tree);
  ArchiveIndex index = indexFor(items);
  edit(index);
  return makeIndexedList(*zip, index, tree);
}

// The list's entries as "<kind> <path>" lines, with a link's target.
std::vector<std::string> shown(const EntryList& list) {
  std::vector<std::string> lines;
  for (const ListedEntry& listed : list.entries) {
    const IndexEntry& entry = listed.entry;
    const char* kind = entry.kind == IndexEntry::Kind::file ? "F " : entry.kind == IndexEntry::Kind::link ? "L " : "D ";
    // The number after "#" is the entry's place in the whole archive, counted from 0 and including
    // entries the list leaves out. A link whose target is not known yet is shown without an arrow.
    lines.push_back(kind + entry.path + (entry.target.empty() ? "" : " -> " + entry.target) + " #" +
                    std::to_string(listed.record));
  }
  return lines;
}

// Of the eight records, 0 is the bundle folder itself, 3 and 4 lie outside the bundle, and 1 is
// replaced by 6, which has the same path. Records 2, 5, 6 and 7 remain, in archive order.
TEST(EntryListTest, BundleEntriesAreBundleRelativeAndTheLastForAPlaceWins) {
  const std::vector<ZipItem> items = {
      {"Virelune.app/", ""},
      {"Virelune.app/Contents/Info.plist", "old"},
      programItem("Virelune.app/Contents/MacOS/virelune", "exe"),
      {"README.txt", "outside the bundle"},
      {"__MACOSX/Virelune.app/._Info.plist", "shadow"},
      linkItem("Virelune.app/Contents/Current", "MacOS"),
      {"Virelune.app/Contents/Info.plist", "new"},
      {"Virelune.app/Contents/MacOS/", ""},
  };
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "from the index" : "from the central directory");
    Result<EntryList> list = indexed ? listOf(items, bundleTree, [](ArchiveIndex&) {}) : listOf(items, bundleTree);
    ASSERT_TRUE(list) << list.error().message;
    const std::string target = indexed ? " -> MacOS" : "";  // read later without an index
    EXPECT_EQ(shown(*list),
              (std::vector<std::string>{"F Contents/MacOS/virelune #2", "L Contents/Current" + target + " #5",
                                        "F Contents/Info.plist #6", "D Contents/MacOS #7"}));
    EXPECT_EQ(list->hashed, indexed);
    // The mode is expected without an index too, so it has to come from the central directory in
    // that case.
    EXPECT_EQ(list->entries[0].entry.mode, 0755u);
    // `archive` still counts all eight records, although only four are listed.
    EXPECT_EQ(list->archive.size(), items.size());
  }
}

// What does not install the way a full install would takes the whole
// archive: each reason is named, for a list with an index and without.
TEST(EntryListTest, MisfitsTakeTheWholeArchive) {
  struct Case {
    const char* what;
    ComponentTree tree;
    std::vector<ZipItem> items;
    std::string reason;
  };
  // In the folder case no two files clash; the message names the first folders that differ, not
  // the full paths. An AppleDouble entry is a misfit inside the component, whereas the one under
  // "__MACOSX/" in the test above is merely left out.
  const std::vector<Case> cases = {
      {"names in two cases",
       audioTree,
       {{"Audio/a.ogg", "1"}, {"Audio/A.ogg", "2"}},
       "names differ only in case: Audio/a.ogg and Audio/A.ogg"},
      {"folders in two cases",
       audioTree,
       {{"Audio/Sfx/x", "1"}, {"Audio/sfx/y", "2"}},
       "names differ only in case: Audio/Sfx and Audio/sfx"},
      {"an AppleDouble entry", audioTree, {{"Audio/._a.ogg", "x"}}, "AppleDouble entry: Audio/._a.ogg"},
      {"audio outside Audio/",
       audioTree,
       {{"Audio/a.ogg", "1"}, {"Fonts/f.ttf", "2"}},
       "entry outside Audio/: Fonts/f.ttf"},
      {"a link named Audio", audioTree, {linkItem("Audio", "Music")}, "entry outside Audio/: Audio"},
      {"a bundle below the top",
       bundleTree,
       {{"Payload/Virelune.app/Contents/x", "1"}},
       "bundle not at the archive's top"},
      {"a second bundle folder",
       bundleTree,
       {{"Virelune.app/Contents/x", "1"}, {"Old/Virelune.app/y", "2"}},
       "bundle not at the archive's top"},
      {"a file for the bundle", bundleTree, {{"Virelune.app", "1"}}, "bundle not at the archive's top"},
      {"an AppleDouble entry in the bundle",
       bundleTree,
       {{"Virelune.app/Contents/._x", "1"}},
       "AppleDouble entry: Virelune.app/Contents/._x"},
  };
  for (const Case& c : cases) {
    for (const bool indexed : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (indexed ? ", indexed" : ", central directory"));
      Result<EntryList> list = indexed ? listOf(c.items, c.tree, [](ArchiveIndex&) {}) : listOf(c.items, c.tree);
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error().message, c.reason);
      EXPECT_EQ(list.error().kind, ErrorKind::misfit);
    }
  }
}

// Each edit spoils one thing in an index that otherwise agrees with the zip. Swapping two entries
// is enough to fail, so entries are matched by position and not looked up by name.
TEST(EntryListTest, AnIndexThatDiffersFromTheCentralDirectoryIsAMisfit) {
  const std::vector<ZipItem> items = {
      {"Audio/a.ogg", "tide"}, programItem("Audio/run", "x"), linkItem("Audio/l", "a.ogg")};
  // The edits address the items by position: 0 is the plain file of four bytes, 1 the program, 2
  // the link. The changed target is as long as the real one, so comparing lengths would not expose
  // it.
  const std::vector<std::pair<const char*, std::function<void(ArchiveIndex&)>>> edits = {
      {"one entry more", [](ArchiveIndex& i) { i.entries.push_back(i.entries[0]); }},
      {"one entry less", [](ArchiveIndex& i) { i.entries.pop_back(); }},
      {"another order", [](ArchiveIndex& i) { std::swap(i.entries[0], i.entries[1]); }},
      {"another name", [](ArchiveIndex& i) { i.entries[0].path = "Audio/b.ogg"; }},
      {"another kind", [](ArchiveIndex& i) { i.entries[2].kind = IndexEntry::Kind::file; }},
      {"another mode", [](ArchiveIndex& i) { i.entries[1].mode = 0644; }},
      {"another size", [](ArchiveIndex& i) { i.entries[0].size = 5; }},
      {"another CRC-32", [](ArchiveIndex& i) { i.entries[0].crc32 ^= 1; }},
      {"another link target", [](ArchiveIndex& i) { i.entries[2].target = "a.ogx"; }},
  };
  for (const auto& [what, edit] : edits) {
    SCOPED_TRACE(what);
    Result<EntryList> list = listOf(items, audioTree, edit);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message, "central directory does not match the index");
    EXPECT_EQ(list.error().kind, ErrorKind::misfit);
  }
  // The SHA-256 is the index's own word, checked when the entry is read.
  EXPECT_TRUE(listOf(items, audioTree, [](ArchiveIndex& i) { i.entries[0].sha256 = std::string(64, '0'); }));
}

// A full install refuses these archives; so does the list, with the same
// error, which is no misfit: the whole archive would be refused too.
TEST(EntryListTest, RefusedArchivesAreTheArchivesErrors) {
  struct Case {
    ComponentTree tree;
    std::vector<ZipItem> items;
    std::string error;
  };
  // A link is resolved from the folder that holds it: from "Virelune.app/Contents", "../../README"
  // climbs to "Virelune.app", then to the archive's top, and so leaves the bundle. "Audio/d/f" is
  // refused because "Audio/d" is a link, and the file would be written through it.
  const std::vector<Case> cases = {
      {audioTree, {{"Audio/../../x", "1"}}, "zip contains invalid path: Audio/../../x"},
      {audioTree,
       {linkItem("Audio/up", "../../.."), {"Audio/a", "1"}},
       "zip contains invalid link: Audio/up -> ../../.."},
      {audioTree, {linkItem("Audio/d", "x"), {"Audio/d/f", "1"}}, "zip contains invalid path: Audio/d/f"},
      // Inside the archive, but out of the bundle, which moves.
      {bundleTree,
       {{"Virelune.app/Contents/x", "1"}, linkItem("Virelune.app/Contents/out", "../../README")},
       "zip contains invalid link: Virelune.app/Contents/out -> ../../README"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Result<EntryList> indexed = listOf(c.items, c.tree, [](ArchiveIndex&) {});
    ASSERT_FALSE(indexed);
    EXPECT_EQ(indexed.error().message, c.error);
    EXPECT_NE(indexed.error().kind, ErrorKind::misfit);

    // Without an index the links are judged once their data is read.
    TempDir dir;
    writeZip(dir / "a.zip", c.items);
    Result<ZipArchive> zip = openArchive(dir / "a.zip");
    ASSERT_TRUE(zip);
    Result<EntryList> bare = makeDirectoryList(*zip, c.tree);
    // Either step may refuse the archive: an error from making the list is passed on as it is, and
    // only a list that was made goes on to have its targets read.
    Result<void> judged = bare ? readLinkTargets(*bare, *zip, c.tree) : Result<void>(std::unexpected(bare.error()));
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().message, c.error);
    EXPECT_NE(judged.error().kind, ErrorKind::misfit);
  }
}

// `reused` and `made` hold positions in the list, `records` places in the archive. They coincide
// here because no entry of `after` is dropped or replaced.
TEST(EntryListTest, ThePlanReusesWhatTheKeptIndexVouchesFor) {
  const std::vector<ZipItem> before = {
      {"Audio/same.ogg", "same"},   {"Audio/changed.ogg", "old!"},   {"Audio/grown.ogg", "abc"},
      {"Audio/same-crc.ogg", "ab"}, linkItem("Audio/l", "same.ogg"),
  };
  // "changed.ogg" keeps its size of four bytes, so only a checksum tells it apart, while
  // "grown.ogg" goes from three bytes to four. The leading folder shifts the other positions by
  // one against `before`.
  const std::vector<ZipItem> after = {
      {"Audio/", ""},
      {"Audio/same.ogg", "same"},
      {"Audio/changed.ogg", "new!"},
      {"Audio/grown.ogg", "abcd"},
      {"Audio/new.ogg", "n"},
      {"Audio/same-crc.ogg", "ab"},
      linkItem("Audio/l", "same.ogg"),
  };
  ArchiveIndex kept = keptIndexFor(before);
  // A kept SHA-256 that differs: with an index it decides, without one the
  // CRC-32 alone does.
  kept.entries[3].sha256 = std::string(64, 'f');

  Result<EntryList> indexed = listOf(after, audioTree, [](ArchiveIndex&) {});
  ASSERT_TRUE(indexed) << indexed.error().message;
  const EntryPlan withIndex = planEntries(*indexed, kept);
  EXPECT_EQ(withIndex.reused, (std::vector<std::size_t>{1}));
  EXPECT_EQ(withIndex.made, (std::vector<std::size_t>{0, 2, 3, 4, 5, 6}));
  // The folder (0) and the link (6) are made without fetching anything: a folder has no data, and
  // the index already gives the link's target.
  EXPECT_EQ(withIndex.records, (std::vector<std::uint64_t>{2, 3, 4, 5}));

  Result<EntryList> bare = listOf(after, audioTree);
  ASSERT_TRUE(bare) << bare.error().message;
  const EntryPlan withoutIndex = planEntries(*bare, kept);
  // Position 5 is "same-crc.ogg", whose spoiled SHA-256 goes unnoticed here because the central
  // directory offers none to compare with.
  EXPECT_EQ(withoutIndex.reused, (std::vector<std::size_t>{1, 5}));
  // Every link's data is fetched: its target is known only from it.
  EXPECT_EQ(withoutIndex.records, (std::vector<std::uint64_t>{2, 3, 4, 6}));
}

TEST(EntryListTest, ARepairMakesTheDamagedPathsAgain) {
  const std::vector<ZipItem> items = {{"Audio/a", "1"}, {"Audio/b", "2"}, linkItem("Audio/l", "a")};
  Result<EntryList> list = listOf(items, audioTree, [](ArchiveIndex&) {});
  ASSERT_TRUE(list);
  // The paths are given out of list order on purpose; the plan below still comes out in list
  // order, 1 before 2.
  const std::vector<std::string> damaged = {"Audio/l", "Audio/b"};
  Result<EntryPlan> plan = planRepair(*list, damaged);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_TRUE(plan->reused.empty());
  EXPECT_EQ(plan->made, (std::vector<std::size_t>{1, 2}));
  // Only the file's data is fetched, since the link's target is in the index. The undamaged
  // "Audio/a" appears nowhere in the plan.
  EXPECT_EQ(plan->records, (std::vector<std::uint64_t>{1}));

  // A damaged path that the archive lacks fails the whole plan instead of being skipped, so a
  // repair cannot appear complete while that path is still broken.
  const std::vector<std::string> unknown = {"Audio/c"};
  Result<EntryPlan> refused = planRepair(*list, unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Audio/c is not in the archive");
  EXPECT_EQ(refused.error().kind, ErrorKind::misfit);
}

}  // namespace
}  // namespace virelune
