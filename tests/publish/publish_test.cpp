// The release tool on real release folders: archives that every reader reads
// back as the tree they came from, bytes that do not depend on the run, the
// manifest of a first and a second release, its refusals, and its check.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "base/paths.h"
#include "feedcheck/feed_check.h"
#include "feedcheck/local_feed.h"
#include "metadata/archive_index.h"
#include "publish/publish_run.h"
#include "publish/release_tree.h"
#include "publish/release_version.h"
#include "publish/zip_writer.h"
#include "support/feed_signer.h"
#include "support/release_folder.h"
#include "support/run_tool.h"
#include "support/sha256_of.h"
#include "support/temp_dir.h"
#include "transfer/zip/crc32.h"
#include "transfer/zip/unzip.h"
#include "transfer/zip/zip_reader.h"

namespace virelune::testing {
namespace {

constexpr std::string_view base = "https://cdn.example.test/vesk/";

class PublishTest : public ::testing::Test {
 protected:
  PublishOptions options(const std::string& release, const std::string& out) {
    PublishOptions o;
    o.release = release;
    o.baseURL = base;
    o.out = out;
    o.now = 1799000000;
    o.threads = 4;
    o.progress = [this](std::string_view text) { log_ += text; };
    return o;
  }
  // A release of all three components at `version`, tagged `tag`.
  PublishOptions all(const std::string& release, const std::string& out, const std::string& version) {
    PublishOptions o = options(release, out);
    o.setupVersion = o.audioVersion = o.gameVersion = version;
    return o;
  }
  std::string manifestOf(const std::string& out) { return readFile(out + "/0_manifest/patchmanifest.txt"); }

  TempDir tmp_;
  std::string log_;
};

// Every file below `root`, relative path to bytes.
std::map<std::string, std::string> filesOf(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& [path, description] : listRelease(root)) {
    if (description != "dir") files[path] = description;
  }
  return files;
}

std::string randomBytes(std::size_t n) {
  std::mt19937 random(7);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// What a launcher unpacks must be the release: Info-ZIP's unzip and bsdtar
// give back the same tree, links and execute bits included; our reader sees
// the entries in byte order with the modes they were meant to have, and
// every file's bytes.
TEST_F(PublishTest, ArchivesReadBackAsTheReleaseThroughEveryReader) {
  const std::string release = tmp_ / "release";
  writeRelease(release, "1", sampleArchive(1));
  // A file deflate cannot shrink is stored; an empty one has no data.
  writeFileAt(release + "/Virelune.app/Contents/Resources/noise.bin", randomBytes(70000));
  writeFileAt(release + "/Virelune.app/Contents/Resources/empty", "");
  ASSERT_TRUE(publishRelease(all(release, tmp_ / "out", "1.0"))) << log_;

  const std::vector<std::pair<std::string, std::string>> archives = {
      {tmp_ / "out/setup/Virelune-1.0.zip", "Virelune.app"}, {tmp_ / "out/audio/Audio-1.0.zip", "Audio"}};
  for (const auto& [archive, top] : archives) {
    SCOPED_TRACE(archive);
    const TreeListing expected = listRelease(release + "/" + top);
    for (const auto& [tool, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"unzip", {"-q", archive, "-d", tmp_ / ("unzip-" + top)}},
             {"bsdtar", {"-xf", archive, "-C", tmp_ / ("bsdtar-" + top)}}}) {
      ASSERT_TRUE(makeDirs(tmp_ / (tool + "-" + top), 0755));
      runTool("/usr/bin/" + tool, args, tmp_ / (tool + ".log"));
      EXPECT_EQ(listRelease(tmp_ / (tool + "-" + top + "/" + top)), expected) << tool;
    }

    Result<ZipArchive> zip = openArchive(archive);
    ASSERT_TRUE(zip) << zip.error().message;
    std::vector<std::string> names;
    for (std::uint64_t i = 0; i < entryCount(*zip); ++i) {
      Result<EntryInfo> info = entryInfo(*zip, i);
      ASSERT_TRUE(info);
      names.push_back(info->name);
      const std::string relative = info->name.substr(top.size() + 1);
      const std::string& key = relative;
      if (info->name == top + "/") {
        EXPECT_EQ(info->unixMode, 040755u);
        continue;
      }
      ASSERT_TRUE(expected.contains(key)) << info->name;
      const std::string& what = expected.at(key);
      const std::uint32_t mode = what == "dir"                 ? 040755
                                 : what.starts_with("link ")   ? 0120777
                                 : what.starts_with("program") ? 0100755
                                                               : 0100644;
      EXPECT_EQ(info->unixMode, mode) << info->name;
      EXPECT_EQ(info->folder, what == "dir") << info->name;
    }
    EXPECT_TRUE(std::ranges::is_sorted(names)) << "entries in byte order of their names";
    EXPECT_EQ(names.size(), expected.size() + 1);
    // Every file's bytes through our extraction (the modes are the
    // extraction's business, checked above as recorded).
    ASSERT_TRUE(unzip(archive, tmp_ / ("ours-" + top)));
    const TreeListing ours = listRelease(tmp_ / ("ours-" + top + "/" + top));
    for (const auto& [path, what] : expected) {
      if (what.starts_with("file ") || what.starts_with("program ")) {
        ASSERT_TRUE(ours.contains(path)) << path;
        EXPECT_EQ(ours.at(path).substr(ours.at(path).find(' ')), what.substr(what.find(' '))) << path;
      }
    }
  }
  EXPECT_EQ(readFile(tmp_ / "out/game/Game-1.0.rgssad"), sampleArchive(1));
  EXPECT_EQ(filesOf(tmp_ / "out").size(), 6u) << "the three files, the two indexes and the manifest, nothing else";
}

// Each ZIP's index, beside it and pinned on its line, lists every entry of
// the archive in central-directory order: folders, links with their
// targets, and files with the mode, size, CRC-32 and SHA-256 of the bytes
// the release holds; the data archive has none.
TEST_F(PublishTest, EachArchiveHasItsIndexPinnedOnItsLine) {
  const std::string release = tmp_ / "release";
  writeRelease(release, "1", sampleArchive(1));
  ASSERT_TRUE(publishRelease(all(release, tmp_ / "out", "1.0"))) << log_;
  const std::string manifest = manifestOf(tmp_ / "out");
  EXPECT_FALSE(virelune::exists(tmp_ / "out/game/Game-1.0.rgssad.index"));
  EXPECT_NE(manifest.find("Game-1.0.rgssad|sha256:" + sha256Of(sampleArchive(1)) + "|size:300011\n"), std::string::npos)
      << manifest;

  for (const std::string archive : {"setup/Virelune-1.0.zip", "audio/Audio-1.0.zip"}) {
    SCOPED_TRACE(archive);
    const std::string zipBytes = readFile(tmp_ / ("out/" + archive));
    const std::string text = readFile(tmp_ / ("out/" + archive + ".index"));
    EXPECT_NE(manifest.find(archive + "|sha256:" + sha256Of(zipBytes) + "|size:" + std::to_string(zipBytes.size()) +
                            "|index:" + sha256Of(text) + "\n"),
              std::string::npos)
        << manifest;
    Result<ArchiveIndex> index = parseIndex(text);
    ASSERT_TRUE(index) << index.error().message;
    Result<ZipArchive> zip = openArchive(tmp_ / ("out/" + archive));
    ASSERT_TRUE(zip);
    ASSERT_EQ(index->entries.size(), entryCount(*zip));
    for (std::uint64_t i = 0; i < entryCount(*zip); ++i) {
      Result<EntryInfo> info = entryInfo(*zip, i);
      ASSERT_TRUE(info);
      EXPECT_EQ(index->entries[i].path, info->name) << "entry " << i;
    }
  }

  // The lines of a folder, a program, a plain file and a link, as the
  // release's own bytes give them.
  const std::string setupIndex = readFile(tmp_ / "out/setup/Virelune-1.0.zip.index");
  const auto fileLine = [&](const std::string& mode, const std::string& name) {
    const std::string bytes = readFile(release + "/" + name);
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x",
                  updateCrc32(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    return "\nF\t" + mode + "\t" + std::to_string(bytes.size()) + "\t" + crc + "\t" + sha256Of(bytes) + "\t" + name +
           "\n";
  };
  EXPECT_TRUE(setupIndex.starts_with("virelune-index 1\nD\tVirelune.app/\n")) << setupIndex;
  for (const std::string& line : {
           std::string("\nD\tVirelune.app/Contents/MacOS/\n"),
           fileLine("755", "Virelune.app/Contents/MacOS/Virelune"),
           fileLine("755", "Virelune.app/Contents/MacOS/helper.sh"),
           fileLine("644", "Virelune.app/Contents/Resources/icon.icns"),
           std::string("\nL\tA\tVirelune.app/Contents/Frameworks/Engine.framework/Versions/Current\n"),
           std::string("\nL\tVersions/Current/Engine\tVirelune.app/Contents/Frameworks/Engine.framework/Engine\n"),
       }) {
    EXPECT_NE(setupIndex.find(line), std::string::npos) << line << " in\n" << setupIndex;
  }
  EXPECT_EQ(readFile(tmp_ / "out/audio/Audio-1.0.zip.index"), "virelune-index 1\nD\tAudio/\nD\tAudio/SE/\n" +
                                                                  fileLine("644", "Audio/SE/click.ogg").substr(1) +
                                                                  fileLine("644", "Audio/theme.ogg").substr(1));
}

// The same release gives the same bytes in every file, so an unchanged
// component keeps its pin; the archives' time is SOURCE_DATE_EPOCH when
// set, otherwise the newest change in the release, never the moment of
// the run.
TEST_F(PublishTest, TwoRunsGiveTheSameBytes) {
  const std::string release = tmp_ / "release";
  writeRelease(release, "1", sampleArchive(1));
  ASSERT_TRUE(publishRelease(all(release, tmp_ / "a", "1.0")));
  PublishOptions again = all(release, tmp_ / "b", "1.0");
  again.threads = 1;
  ASSERT_TRUE(publishRelease(again));
  EXPECT_EQ(filesOf(tmp_ / "a"), filesOf(tmp_ / "b"));

  PublishOptions dated = all(release, tmp_ / "c", "1.0");
  dated.sourceDateEpoch = "1799087400";  // 2027-01-04T18:30:00Z
  ASSERT_TRUE(publishRelease(dated));
  const std::string zip = readFile(tmp_ / "c/setup/Virelune-1.0.zip");
  const auto le32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(zip[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(zip[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(zip[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(zip[at + 3])) << 24;
  };
  EXPECT_EQ(le32(10), 0x5E2493C0u) << "2027-01-04 18:30:00 as a DOS time";
  EXPECT_NE(readFile(tmp_ / "a/setup/Virelune-1.0.zip"), zip);
}

// More entries than the 16-bit count holds take the ZIP64 end records, which
// every reader finds.
TEST(ZipWriterTest, ManyEntriesTakeZip64EndRecords) {
  TempDir tmp;
  std::vector<PackedEntry> entries;
  for (int i = 0; i < 70000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Audio/%05d/", i);
    entries.push_back({name, PackedKind::folder, {}, {}, false, 0});
  }
  entries.push_back({"Audio/zz", PackedKind::link, {}, "00001", false, 0});
  const std::string archive = tmp / "many.zip";
  Result<WrittenZip> written = writeZip(entries, archive, {dosDateTime(1799087400), 4});
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(written->file.sha256, sha256Of(readFile(archive)));
  Result<ZipArchive> zip = openArchive(archive);
  ASSERT_TRUE(zip) << zip.error().message;
  EXPECT_EQ(entryCount(*zip), 70001u);
  Result<EntryInfo> last = entryInfo(*zip, 70000);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->name, "Audio/zz");
  EXPECT_EQ(last->unixMode, 0120777u);
  runTool("/usr/bin/bsdtar", {"-tf", archive}, tmp / "bsdtar.log", -1, tmp / "bsdtar.txt");
  const std::string listed = readFile(tmp / "bsdtar.txt");
  EXPECT_EQ(std::ranges::count(listed, '\n'), 70001);
  runTool("/usr/bin/unzip", {"-tq", archive}, tmp / "unzip.log");
}

// A large file is deflated a piece at a time into a file of its own rather
// than in memory; the archive is the same bytes either way, for files
// deflate shrinks and for files it does not, and the spill files are gone.
TEST(ZipWriterTest, LargeFilesGiveTheSameArchiveThroughSpillFiles) {
  TempDir tmp;
  writeRelease(tmp / "release", "1", "");
  writeFileAt(tmp / "release/Audio/BGM/long.ogg", sampleArchive(5) + sampleArchive(6) + sampleArchive(7));
  writeFileAt(tmp / "release/Audio/BGM/noise.ogg", randomBytes(3 << 20));
  Result<ReleaseTree> tree = readReleaseTree(tmp / "release/Audio", "Audio", false);
  ASSERT_TRUE(tree) << tree.error().message;
  ASSERT_TRUE(makeDirs(tmp / "out", 0755));
  std::optional<ArchiveIndex> inMemory;
  for (const std::uint64_t spillFrom : {spillFilesFrom, std::uint64_t{1}, std::uint64_t{1} << 20}) {
    const std::string archive = tmp / ("out/spill-" + std::to_string(spillFrom) + ".zip");
    Result<WrittenZip> written = writeZip(tree->entries, archive, {dosDateTime(1799087400), 3, nullptr, spillFrom});
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(readFile(archive), readFile(tmp / ("out/spill-" + std::to_string(spillFilesFrom) + ".zip")))
        << "spilling from " << spillFrom << " bytes";
    // The index of a spilled file is hashed as it streams, and must be the
    // same as that of one packed in memory.
    if (!inMemory) inMemory = written->index;
    EXPECT_EQ(written->index, *inMemory) << "spilling from " << spillFrom << " bytes";
  }
  ASSERT_TRUE(inMemory);
  const auto noise = std::ranges::find(inMemory->entries, std::string("Audio/BGM/noise.ogg"), &IndexEntry::path);
  ASSERT_NE(noise, inMemory->entries.end());
  EXPECT_EQ(noise->sha256, sha256Of(readFile(tmp / "release/Audio/BGM/noise.ogg")));
  Result<std::vector<DirEntry>> left = listDir(tmp / "out");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 3u) << "the three archives, no spill file";
  const std::string archive = tmp / "out/spill-1.zip";
  ASSERT_TRUE(makeDirs(tmp / "unzipped", 0755));
  runTool("/usr/bin/unzip", {"-q", archive, "-d", tmp / "unzipped"}, tmp / "unzip.log");
  EXPECT_EQ(listRelease(tmp / "unzipped/Audio"), listRelease(tmp / "release/Audio"));
}

TEST(DosDateTimeTest, UtcInTwoSecondSteps) {
  EXPECT_EQ(dosDateTime(1799087400), 0x5E2493C0u);
  EXPECT_EQ(dosDateTime(1799087401), 0x5E2493C0u);
  EXPECT_EQ(dosDateTime(0), 0x00210000u) << "before 1980: its first moment";
  EXPECT_EQ(dosDateTime(315532800), 0x00210000u);
}

// Version 1, then version 2 with two components changed and one carried
// over, and version 3 with only the bundle new: the data archive and its
// patch are carried over with their lines.
TEST_F(PublishTest, SecondAndThirdReleasesCarryOverAndPatch) {
  const std::string r1 = tmp_ / "r1", r2 = tmp_ / "r2", r3 = tmp_ / "r3";
  writeRelease(r1, "1", sampleArchive(1));
  ASSERT_TRUE(publishRelease(all(r1, tmp_ / "v1", "1.0"))) << log_;
  const std::string v1 = manifestOf(tmp_ / "v1");
  const std::string setup1 = readFile(tmp_ / "v1/setup/Virelune-1.0.zip");
  const std::string audio1 = readFile(tmp_ / "v1/audio/Audio-1.0.zip");
  const std::string audioIndex1 = readFile(tmp_ / "v1/audio/Audio-1.0.zip.index");
  EXPECT_EQ(v1,
            "# virelune-publish 2027-01-03T18:13:20Z\n"
            "setup_mac|1.0|" +
                std::string(base) + "setup/Virelune-1.0.zip|sha256:" + sha256Of(setup1) +
                "|size:" + std::to_string(setup1.size()) +
                "|index:" + sha256Of(readFile(tmp_ / "v1/setup/Virelune-1.0.zip.index")) + "\n" + "audio|1.0|" +
                std::string(base) + "audio/Audio-1.0.zip|sha256:" + sha256Of(audio1) +
                "|size:" + std::to_string(audio1.size()) + "|index:" + sha256Of(audioIndex1) + "\n" + "game|1.0|" +
                std::string(base) + "game/Game-1.0.rgssad|sha256:" + sha256Of(sampleArchive(1)) +
                "|size:" + std::to_string(sampleArchive(1).size()) + "\n");

  writeRelease(r2, "2", editedArchive(sampleArchive(1)));
  ASSERT_EQ(::system(("rm -r '" + r2 + "/Audio'").c_str()), 0);
  PublishOptions second = options(r2, tmp_ / "v2");
  second.setupVersion = "2.0";
  second.gameVersion = "2.0";
  second.previous = tmp_ / "v1";
  ASSERT_TRUE(publishRelease(second)) << log_;
  const std::string v2 = manifestOf(tmp_ / "v2");
  const std::string patch = readFile(tmp_ / "v2/game/Game-1.0-to-2.0.rgssad.zst");
  EXPECT_LT(patch.size(), sampleArchive(1).size() / 20);
  const std::string audioLine = v1.substr(v1.find("audio|"), v1.find("game|") - v1.find("audio|"));
  EXPECT_NE(v2.find("\n" + audioLine), std::string::npos) << v2;
  EXPECT_NE(v2.find("\ngame_patch|2.0|" + std::string(base) + "game/Game-1.0-to-2.0.rgssad.zst|sha256:" +
                    sha256Of(patch) + "|size:" + std::to_string(patch.size()) + "|from:1.0\n"),
            std::string::npos)
      << v2;
  EXPECT_EQ(readFile(tmp_ / "v2/audio/Audio-1.0.zip"), audio1);
  EXPECT_EQ(readFile(tmp_ / "v2/audio/Audio-1.0.zip.index"), audioIndex1) << "the carried line's index comes along";
  EXPECT_EQ(
      (std::vector<std::string>{"0_manifest/patchmanifest.txt", "audio/Audio-1.0.zip", "audio/Audio-1.0.zip.index",
                                "game/Game-1.0-to-2.0.rgssad.zst", "game/Game-2.0.rgssad", "setup/Virelune-2.0.zip",
                                "setup/Virelune-2.0.zip.index"}),
      [&] {
        std::vector<std::string> names;
        for (const auto& [name, bytes] : filesOf(tmp_ / "v2")) names.push_back(name);
        return names;
      }());

  // Only a new bundle: the data archive and its patch come along.
  writeRelease(r3, "3", "");
  ASSERT_EQ(::system(("rm -r '" + r3 + "/Audio'").c_str()), 0);
  PublishOptions third = options(r3, tmp_ / "v3");
  third.setupVersion = "3.0";
  third.previous = tmp_ / "v2";
  ASSERT_TRUE(publishRelease(third)) << log_;
  const std::string v3 = manifestOf(tmp_ / "v3");
  EXPECT_EQ(v3.substr(v3.find("\naudio|")), v2.substr(v2.find("\naudio|")));
  EXPECT_EQ(readFile(tmp_ / "v3/game/Game-1.0-to-2.0.rgssad.zst"), patch);

  // The same version again with other bytes is refused; with the same
  // bytes it is carried over.
  writeFileAt(r2 + "/Virelune.app/Contents/Info.plist", "changed\n");
  PublishOptions changed = second;
  changed.previous = tmp_ / "v2";
  changed.out = tmp_ / "v2-again";
  Result<PublishOutcome> refused = publishRelease(changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "setup_mac: version 2.0 again with other content");
  EXPECT_FALSE(virelune::exists(tmp_ / "v2-again"));
  PublishOptions same = all(r1, tmp_ / "v1-again", "1.0");
  same.previous = tmp_ / "v1";
  ASSERT_TRUE(publishRelease(same)) << log_;
  EXPECT_EQ(manifestOf(tmp_ / "v1-again").substr(v1.find('\n')), v1.substr(v1.find('\n')));
  EXPECT_EQ(readFile(tmp_ / "v1-again/setup/Virelune-1.0.zip.index"),
            readFile(tmp_ / "v1/setup/Virelune-1.0.zip.index"));

  // A carried line's index that no longer matches its pin is refused, as
  // its archive would be.
  writeFile(tmp_ / "v2/audio/Audio-1.0.zip.index", audioIndex1 + "D\tAudio/extra/\n");
  PublishOptions damaged = third;
  damaged.out = tmp_ / "v3-damaged";
  Result<PublishOutcome> refusedIndex = publishRelease(damaged);
  ASSERT_FALSE(refusedIndex);
  EXPECT_EQ(refusedIndex.error().message, "--previous: " + (tmp_ / "v2/audio/Audio-1.0.zip.index") +
                                              " does not match its index: pin in the manifest");
  EXPECT_FALSE(virelune::exists(tmp_ / "v3-damaged"));

  // A new data archive beside the same bundle and audio, given again at
  // their versions: they are the same bytes, whatever the archive's time.
  writeFileAt(r1 + "/Game.rgssad", editedArchive(sampleArchive(1)));
  // A day after the rest, so that its time could not pass unseen.
  const std::time_t later = std::time(nullptr) + 86400;
  const utimbuf times{later, later};
  ASSERT_EQ(::utime((r1 + "/Game.rgssad").c_str(), &times), 0);
  PublishOptions newGame = all(r1, tmp_ / "v1-new-game", "1.0");
  newGame.gameVersion = "1.1";
  newGame.previous = tmp_ / "v1";
  ASSERT_TRUE(publishRelease(newGame)) << log_;
  const std::string withNewGame = manifestOf(tmp_ / "v1-new-game");
  EXPECT_EQ(withNewGame.substr(withNewGame.find('\n'), withNewGame.find("\ngame|") - withNewGame.find('\n')),
            v1.substr(v1.find('\n'), v1.find("\ngame|") - v1.find('\n')));
  EXPECT_NE(withNewGame.find("\ngame_patch|1.1|"), std::string::npos) << withNewGame;
}

// A release made before archives had indexes: its ZIP lines, carried over
// (left out of --release, or given again with the same bytes), gain the
// index of the very archive they pin, the same index packing it gives.
TEST_F(PublishTest, CarriedLinesOfAnOlderReleaseGainTheirIndexes) {
  const std::string release = tmp_ / "release";
  writeRelease(release, "1", sampleArchive(1));
  PublishOptions first = all(release, tmp_ / "v1", "1.0");
  first.sourceDateEpoch = "1799087400";
  ASSERT_TRUE(publishRelease(first)) << log_;
  const std::string setupIndex = readFile(tmp_ / "v1/setup/Virelune-1.0.zip.index");
  const std::string audioIndex = readFile(tmp_ / "v1/audio/Audio-1.0.zip.index");
  // The release as an older tool wrote it.
  std::string old = manifestOf(tmp_ / "v1");
  for (std::size_t at = old.find("|index:"); at != std::string::npos; at = old.find("|index:")) old.erase(at, 7 + 64);
  writeFile(tmp_ / "v1/0_manifest/patchmanifest.txt", old);
  ASSERT_EQ(::unlink((tmp_ / "v1/setup/Virelune-1.0.zip.index").c_str()), 0);
  ASSERT_EQ(::unlink((tmp_ / "v1/audio/Audio-1.0.zip.index").c_str()), 0);

  // The bundle given again at its version, the audio left out.
  const std::string r2 = tmp_ / "r2";
  writeRelease(r2, "1", editedArchive(sampleArchive(1)));
  ASSERT_EQ(::system(("rm -r '" + r2 + "/Audio'").c_str()), 0);
  PublishOptions second = options(r2, tmp_ / "v2");
  second.setupVersion = "1.0";
  second.gameVersion = "2.0";
  second.sourceDateEpoch = "1799087400";
  second.previous = tmp_ / "v1";
  ASSERT_TRUE(publishRelease(second)) << log_;
  EXPECT_EQ(readFile(tmp_ / "v2/setup/Virelune-1.0.zip.index"), setupIndex);
  EXPECT_EQ(readFile(tmp_ / "v2/audio/Audio-1.0.zip.index"), audioIndex) << "read back from the archive";
  const std::string v2 = manifestOf(tmp_ / "v2");
  for (const auto& [line, index] :
       {std::pair{old.substr(old.find("setup_mac|"), old.find("\naudio|") - old.find("setup_mac|")), setupIndex},
        std::pair{old.substr(old.find("audio|"), old.find("\ngame|") - old.find("audio|")), audioIndex}}) {
    EXPECT_NE(v2.find("\n" + line + "|index:" + sha256Of(index) + "\n"), std::string::npos) << v2;
  }
}

// Each refusal names what is wrong, and leaves --out as it was: absent, or
// empty.
TEST_F(PublishTest, RefusalsLeaveOutAsItWas) {
  const std::string release = tmp_ / "release";
  writeRelease(release, "1", sampleArchive(1));
  // The archives' time fixed, so that a release written again at another
  // moment differs only by what it holds.
  const auto dated = [&](const std::string& r, const std::string& out) {
    PublishOptions o = all(r, out, "1.0");
    o.sourceDateEpoch = "1799087400";
    return o;
  };
  ASSERT_TRUE(publishRelease(dated(release, tmp_ / "v1")));
  struct Case {
    std::string name;
    std::function<void(PublishOptions&, const std::string& release)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a version with a slash", [](PublishOptions& o, auto&) { o.setupVersion = "1/2"; },
       "--setup-version: version \"1/2\" holds a /"},
      {"an empty version", [](PublishOptions& o, auto&) { o.audioVersion = ""; },
       "--audio-version: version \"\" is empty"},
      {"a version with a bar", [](PublishOptions& o, auto&) { o.gameVersion = "1|2"; },
       "--game-version: version \"1|2\" holds a |"},
      {"a version with ..", [](PublishOptions& o, auto&) { o.gameVersion = "1..2"; },
       "--game-version: version \"1..2\" holds .."},
      {"a version with a control character", [](PublishOptions& o, auto&) { o.gameVersion = "1\t2"; },
       "--game-version: version \"1\\x092\" holds a control character"},
      {"a version with a blank at its end", [](PublishOptions& o, auto&) { o.gameVersion = "1.0 "; },
       "--game-version: version \"1.0 \" has white space at an end"},
      {"a version that would be a comment", [](PublishOptions& o, auto&) { o.gameVersion = "#1"; },
       "--game-version: version \"#1\" begins with #"},
      {"a component without its version", [](PublishOptions& o, auto&) { o.audioVersion.reset(); },
       "--release holds Audio but no --audio-version is given"},
      {"a version without its component",
       [](PublishOptions&, const std::string& r) { (void)::unlink((r + "/Game.rgssad").c_str()); },
       "--game-version is given but --release holds no Game.rgssad"},
      {"a bundle without Contents/MacOS",
       [](PublishOptions&, const std::string& r) {
         ASSERT_EQ(::system(("rm -rf '" + r + "/Virelune.app/Contents/MacOS'").c_str()), 0);
       },
       "setup_mac: <release>/Virelune.app has no Contents/MacOS/ folder"},
      {"a link out of the bundle",
       [](PublishOptions&, const std::string& r) {
         (void)::symlink("../../../Audio", (r + "/Virelune.app/Contents/Sound").c_str());
       },
       "setup_mac: zip contains invalid link: Virelune.app/Contents/Sound -> ../../../Audio"},
      {"an absolute link",
       [](PublishOptions&, const std::string& r) { (void)::symlink("/etc/passwd", (r + "/Audio/SE/p").c_str()); },
       "audio: zip contains invalid link: Audio/SE/p -> /etc/passwd"},
      {"a name the launcher cannot place",
       [](PublishOptions&, const std::string& r) { writeFileAt(r + "/Audio/a..b.ogg", "x"); },
       "audio: zip contains invalid path: Audio/a..b.ogg"},
      {"a link that lands on the bundle itself",
       [](PublishOptions&, const std::string& r) { (void)::symlink("..", (r + "/Virelune.app/Contents/Up").c_str()); },
       "setup_mac: zip contains invalid link: Virelune.app/Contents/Up -> .."},
      {"a name with a control character",
       [](PublishOptions&, const std::string& r) { writeFileAt(r + "/Audio/a\nb.ogg", "x"); },
       "audio: Audio/a\\x0Ab.ogg: name with a control character"},
      {"a name with a tab",
       [](PublishOptions&, const std::string& r) { writeFileAt(r + "/Virelune.app/Contents/a\tb", "x"); },
       "setup_mac: Virelune.app/Contents/a\\x09b: name with a control character"},
      {"a link target with a control character",
       [](PublishOptions&, const std::string& r) { (void)::symlink("click\t.ogg", (r + "/Audio/SE/tab").c_str()); },
       "audio: Audio/SE/tab: link target with a control character"},
      {"a changed component without a new version",
       [&](PublishOptions& o, const std::string& r) {
         writeFileAt(r + "/Audio/theme.ogg", "other theme\n");
         o.previous = tmp_ / "v1";
       },
       "audio: version 1.0 again with other content"},
      {"a base URL that is not https", [](PublishOptions& o, auto&) { o.baseURL = "http://cdn.example.test/"; },
       "--base-url: http://cdn.example.test/ is not an https URL ending in /"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = tmp_ / ("release-" + std::to_string(++n));
    writeRelease(r, "1", sampleArchive(1));
    for (const bool outExists : {false, true}) {
      const std::string out = tmp_ / ("out-" + std::to_string(n) + (outExists ? "-empty" : "-absent"));
      if (outExists) {
        ASSERT_TRUE(makeDirs(out, 0755));
      }
      PublishOptions o = dated(r, out);
      c.change(o, r);
      Result<PublishOutcome> refused = publishRelease(o);
      ASSERT_FALSE(refused);
      std::string expected = c.message;
      if (const auto at = expected.find("<release>"); at != std::string::npos) expected.replace(at, 9, r);
      EXPECT_EQ(refused.error().message, expected);
      if (outExists) {
        Result<std::vector<DirEntry>> entries = listDir(out);
        ASSERT_TRUE(entries);
        EXPECT_TRUE(entries->empty());
      } else {
        EXPECT_FALSE(virelune::exists(out));
      }
      if (HasFatalFailure()) return;
    }
  }

  writeFileAt(tmp_ / "full/something", "x");
  Result<PublishOutcome> refused = publishRelease(all(release, tmp_ / "full", "1.0"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "--out: " + (tmp_ / "full") + " is not empty");
  EXPECT_EQ(readFile(tmp_ / "full/something"), "x");
}

// A stop asked for while the files are written (here: before the first one)
// ends the run with "interrupted" and removes what it wrote, so --out can be
// used again.
TEST_F(PublishTest, AStoppedRunLeavesOutAsItWas) {
  const std::string release = tmp_ / "release";
  writeRelease(release, "1", sampleArchive(1));
  ASSERT_TRUE(publishRelease(all(release, tmp_ / "v1", "1.0")));
  const CancelFlag stop{true};
  for (const bool withPrevious : {false, true}) {
    PublishOptions o = all(release, tmp_ / "stopped", withPrevious ? "2.0" : "1.0");
    if (withPrevious) o.previous = tmp_ / "v1";
    o.cancel = &stop;
    Result<PublishOutcome> stopped = publishRelease(o);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "interrupted");
    EXPECT_FALSE(virelune::exists(tmp_ / "stopped"));
  }
}

// --check runs the feed check on the tree, its signature verified with the
// public key; the same check finds a file damaged in the tree.
TEST_F(PublishTest, CheckVerifiesTheTreeAndFindsADamagedFile) {
  const std::string keys = tmp_ / "keys";
  ASSERT_TRUE(makeDirs(keys, 0700));
  runMinisign({"-G", "-W", "-p", keys + "/minisign.pub", "-s", keys + "/minisign.key"}, keys + "/keygen.log");
  const std::string r1 = tmp_ / "r1", r2 = tmp_ / "r2";
  writeRelease(r1, "1", sampleArchive(1));
  writeRelease(r2, "2", editedArchive(sampleArchive(1)));
  PublishOptions first = all(r1, tmp_ / "v1", "1.0");
  first.secretKey = keys + "/minisign.key";
  ASSERT_TRUE(publishRelease(first)) << log_;
  PublishOptions second = all(r2, tmp_ / "v2", "2.0");
  second.previous = tmp_ / "v1";
  second.secretKey = keys + "/minisign.key";
  second.publicKey = keys + "/minisign.pub";
  second.check = true;
  log_.clear();
  Result<PublishOutcome> checked = publishRelease(second);
  ASSERT_TRUE(checked) << log_;
  EXPECT_TRUE(checked->checked);
  EXPECT_FALSE(checked->checkFailed) << log_;
  EXPECT_NE(log_.find("signature: verified"), std::string::npos) << log_;
  EXPECT_NE(log_.find("applies to the reference"), std::string::npos) << log_;
  EXPECT_EQ(log_.find("unsigned"), std::string::npos) << log_;
  EXPECT_NE(log_.find("    index OK index of 18 entries matches the archive\n"), std::string::npos) << log_;
  EXPECT_NE(log_.find("    index OK index of 4 entries matches the archive\n"), std::string::npos) << log_;

  // One byte of the audio archive changed: its pin fails.
  std::string audio = readFile(tmp_ / "v2/audio/Audio-2.0.zip");
  audio[audio.size() / 2] = static_cast<char>(audio[audio.size() / 2] ^ 1);
  writeFile(tmp_ / "v2/audio/Audio-2.0.zip", audio);
  const LocalFeed local{tmp_ / "v2", std::string(base)};
  FeedCheckOptions checkOptions{[](std::string_view) {}, nullptr, {}, {}};
  checkOptions.local = &local;
  ASSERT_TRUE(makeDirs(tmp_ / "work", 0700));
  const FeedReport report = checkFeed(std::string(base) + "0_manifest/patchmanifest.txt", tmp_ / "work", checkOptions);
  EXPECT_EQ(report.verdict(), Verdict::fail);
  ASSERT_EQ(report.components.size(), 3u);
  EXPECT_EQ(report.components[1].verdict(), Verdict::fail);
  EXPECT_NE(report.components[0].verdict(), Verdict::fail);

  // The bundle's index not uploaded: the check reads the folder as it is.
  ASSERT_EQ(::unlink((tmp_ / "v2/setup/Virelune-2.0.zip.index").c_str()), 0);
  ASSERT_TRUE(removeTree(tmp_ / "work"));
  ASSERT_TRUE(makeDirs(tmp_ / "work", 0700));
  const FeedReport withoutIndex =
      checkFeed(std::string(base) + "0_manifest/patchmanifest.txt", tmp_ / "work", checkOptions);
  ASSERT_EQ(withoutIndex.components.size(), 3u);
  ASSERT_TRUE(withoutIndex.components[0].indexCheck);
  EXPECT_EQ(withoutIndex.components[0].indexCheck->message,
            "open " + (tmp_ / "v2/setup/Virelune-2.0.zip.index") + ": No such file or directory");
  EXPECT_EQ(withoutIndex.components[0].verdict(), Verdict::fail);

  // Without a public key the signature is reported as not checked.
  PublishOptions unsignedCheck = all(r1, tmp_ / "v1-unchecked", "1.0");
  unsignedCheck.check = true;
  log_.clear();
  ASSERT_TRUE(publishRelease(unsignedCheck));
  EXPECT_NE(log_.find("WARN signature not checked"), std::string::npos) << log_;
  EXPECT_TRUE(log_.ends_with("only a launcher built without public keys accepts it (sign with --sign KEY)\n"));
}

// The folder stands for the URLs under its base URL and for nothing else.
TEST(LocalFeedTest, UrlsUnderTheBaseMapToTheFolder) {
  const LocalFeed feed{"/srv/feed", "https://cdn.example.test/vesk/"};
  struct Case {
    std::string url;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"https://cdn.example.test/vesk/0_manifest/patchmanifest.txt", "/srv/feed/0_manifest/patchmanifest.txt"},
      {"https://cdn.example.test/vesk/game/Game-1.0.rgssad", "/srv/feed/game/Game-1.0.rgssad"},
      {"https://cdn.example.test/other/Game.rgssad", std::nullopt},
      {"https://elsewhere.test/vesk/game/Game.rgssad", std::nullopt},
      {"https://cdn.example.test/vesk/../secret", std::nullopt},
      {"https://cdn.example.test/vesk/game/../../secret", std::nullopt},
      {"https://cdn.example.test/vesk//etc/passwd", std::nullopt},
      {"https://cdn.example.test/vesk/game/a.zip?x=1", std::nullopt},
      {"https://cdn.example.test/vesk/", std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<std::string> path = localPathOf(feed, c.url);
    if (c.path) {
      ASSERT_TRUE(path) << c.url;
      EXPECT_EQ(*path, *c.path);
    } else {
      ASSERT_FALSE(path) << c.url;
      EXPECT_EQ(path.error().message, c.url + ": not a file under https://cdn.example.test/vesk/");
    }
  }
}

// A line whose URL is not under the base URL fails that line only.
TEST(LocalFeedTest, AUrlElsewhereFailsItsLine) {
  TempDir tmp;
  const std::string game = sampleArchive(3);
  writeFileAt(tmp / "feed/game/Game.rgssad", game);
  writeFileAt(tmp / "feed/0_manifest/patchmanifest.txt",
              "audio|1.0|https://elsewhere.test/Audio.zip\ngame|1.0|https://cdn.example.test/vesk/game/Game.rgssad|"
              "sha256:" +
                  sha256Of(game) + "\n");
  const LocalFeed feed{tmp / "feed", "https://cdn.example.test/vesk/"};
  FeedCheckOptions checkOptions{[](std::string_view) {}, nullptr, {}, {}};
  checkOptions.local = &feed;
  ASSERT_TRUE(makeDirs(tmp / "work", 0700));
  const FeedReport report =
      checkFeed("https://cdn.example.test/vesk/0_manifest/patchmanifest.txt", tmp / "work", checkOptions);
  ASSERT_EQ(report.components.size(), 3u);
  EXPECT_EQ(report.components[1].verdict(), Verdict::fail);
  ASSERT_FALSE(report.components[1].item.findings.empty());
  EXPECT_NE(report.components[1].item.findings.back().message.find(
                "https://elsewhere.test/Audio.zip: not a file under https://cdn.example.test/vesk/"),
            std::string::npos);
  EXPECT_EQ(report.components[2].verdict(), Verdict::ok);
  EXPECT_EQ(report.components[2].sha256, sha256Of(game));
}

// A line's length judges the file in the folder as it judges a download:
// a longer file fails before it is copied, a shorter one as a cut transfer.
TEST(LocalFeedTest, TheLineLengthJudgesTheFile) {
  TempDir tmp;
  const std::string game = sampleArchive(3);
  writeFileAt(tmp / "feed/game/Game.rgssad", game);
  const LocalFeed feed{tmp / "feed", "https://cdn.example.test/vesk/"};
  const std::string url = "https://cdn.example.test/vesk/game/Game.rgssad";
  struct Case {
    std::uint64_t size;
    std::string error;  // empty: copied
  };
  const std::vector<Case> cases = {
      {game.size(), ""},
      {game.size() - 1,
       "download failed: \"" + url + "\" is longer than the manifest's " + std::to_string(game.size() - 1) + " bytes"},
      {game.size() + 1, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const Result<DownloadedFile> copied = copyLocalFile(feed, url, tmp / "copy", c.size);
    if (c.error.empty()) {
      ASSERT_TRUE(copied) << copied.error().message;
      EXPECT_EQ(copied->sha256, sha256Of(game));
      EXPECT_EQ(readFile(tmp / "copy"), game);
    } else {
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace virelune::testing
