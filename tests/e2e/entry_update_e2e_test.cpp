// The real launcher updating the bundle and the audio pack entry by entry:
// only the archive's tail and the changed entries' bytes are asked for, and
// what it installs is what a whole download installs. Whatever does not fit
// takes the whole archive after one line that says why; a disk error ends
// the run as it would end a whole update.

#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "e2e/entry_update_fixture.h"
#include "support/nginx.h"
#include "support/printable.h"
#include "support/sha256_of.h"
#include "support/small_disk.h"
#include "support/zip_index_text.h"

namespace virelune::testing {
namespace {

const std::string setupLines = "Updating setup...\n" + std::string(downloaded);
const std::string audioLines = "Updating audio...\n" + std::string(downloaded);
const std::string gameLines = "Updating game archive...\n" + std::string(downloaded);
const std::string launching = "Launching game...\n";

Release firstRelease() {
  return Release{"1.0", largeBundleItems("1"), "1.0", largeAudioItems("1"), "1.0", noise(7, 3000)};
}

// The part of `tree` below `folder`, relative to it.
std::map<std::string, std::string> subtree(const std::map<std::string, std::string>& tree, const std::string& folder) {
  std::map<std::string, std::string> part;
  const std::string prefix = folder + "/";
  for (const auto& [path, description] : tree) {
    if (path.starts_with(prefix) && path != prefix) part[path.substr(prefix.size())] = description;
  }
  return part;
}

// Every ranged request of `file` is tied to its ETag.
void expectTiedToEtag(const RangedFile& file) {
  const std::vector<std::string> ranges = file.ranges();
  const std::vector<std::string> ifRanges = file.ifRanges();
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_EQ(ifRanges[i], ranges[i].empty() ? "" : file.etag()) << "request " << i << " (" << ranges[i] << ")";
  }
}

// An audio update, a bundle update whose audio and data stay the same, and
// one whose audio changes too, each run twice over a game that an earlier
// run installed: against a host that serves ranges, and against one that
// does not. The first asks only for the tails and the changed entries'
// spans and fetches no data archive; the second sees today's requests (one
// plain GET per archive). Both end with the same tree, backups and kept
// indexes included, and the backups are the copies installed before.
TEST_F(EntryUpdateE2eTest, AnUpdateFetchesOnlyWhatChangedAndInstallsWhatAWholeDownloadInstalls) {
  struct Case {
    std::string name;
    Release after;
    std::string console;
  };
  Release audioOnly = firstRelease();
  audioOnly.audioVersion = "2.0";
  audioOnly.audio = largeAudioItems("2");
  Release bundleOnly = firstRelease();
  bundleOnly.setupVersion = "2.0";
  bundleOnly.setup = largeBundleItems("2");
  Release bundleAndAudio = bundleOnly;
  bundleAndAudio.audioVersion = "2.0";
  bundleAndAudio.audio = largeAudioItems("2");
  const std::vector<Case> cases = {
      {"audio", audioOnly, audioLines + launching},
      {"bundle", bundleOnly, setupLines + audioLines + gameLines + launching},
      {"bundle-and-audio", bundleAndAudio, setupLines + audioLines + gameLines + launching},
  };
  const Release before = firstRelease();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool setupDue = c.after.setupVersion != before.setupVersion;
    std::map<std::string, std::map<std::string, std::string>> trees;
    std::map<std::string, std::string> consoles;
    for (const bool ranged : {true, false}) {
      SCOPED_TRACE(ranged ? "a host with ranges" : "a host without ranges");
      const std::string home = c.name + (ranged ? "/ranged" : "/whole");
      TempDir dir;
      useHome(dir);
      offer(before, "/" + home + "/1");
      runOk();
      const std::map<std::string, std::string> installed = digestTree(supportRoot());

      Offered files = offer(c.after, "/" + home + "/2", ServedAs{.acceptRanges = ranged, .honourRanges = ranged});
      const LauncherExit exit = runOk();
      consoles[home] = withoutIntermediateProgress(exit.output);
      EXPECT_EQ(printable(consoles[home]), printable(std::string(banner) + c.console));
      trees[ranged ? "ranged" : "whole"] = digestTree(supportRoot());
      EXPECT_EQ(readFile(inSupport("versions.txt")),
                record(c.after.setupVersion, c.after.audioVersion, c.after.gameVersion));

      const std::vector<std::string> plain = {""};
      if (!setupDue) {
        EXPECT_EQ(files.setup.ranges(), std::vector<std::string>{});
      } else if (ranged) {
        EXPECT_EQ(sorted(files.setup.ranges()),
                  expectedRanges(files.setup.body(), changedEntries(before.setup, c.after.setup, false)));
      } else {
        EXPECT_EQ(files.setup.ranges(), plain);
      }
      if (ranged) {
        EXPECT_EQ(sorted(files.audio.ranges()),
                  expectedRanges(files.audio.body(), changedEntries(before.audio, c.after.audio, false)));
      } else {
        EXPECT_EQ(files.audio.ranges(), plain);
      }
      expectTiedToEtag(files.setup);
      expectTiedToEtag(files.audio);
      // The data archive is the same version: the previous bundle's copy
      // is the one the line pins.
      EXPECT_EQ(files.game.ranges(), std::vector<std::string>{});

      // The backups are the copies installed before, each with its index.
      if (setupDue) {
        EXPECT_EQ(show(digestTree(inSupport("Backup/Virelune.app"))), show(subtree(installed, "Virelune.app")));
        EXPECT_EQ(digestTree(inSupport("Backup")).at("setup.index"), installed.at("setup.index"));
      } else {
        EXPECT_EQ(show(digestTree(inSupport("Virelune.app/Contents/Backup/Audio"))),
                  show(subtree(installed, "Virelune.app/Contents/Game/Audio")));
        EXPECT_EQ(digestTree(inSupport("Virelune.app/Contents/Backup")).at("Audio.index"),
                  installed.at("Virelune.app/Contents/Game/Audio.index"));
      }
    }
    EXPECT_EQ(show(trees["ranged"]), show(trees["whole"]));
  }
}

// The index served beside `zip` with the SHA-256 of `path` made wrong.
std::string indexWithWrongHash(const std::string& zip, const std::string& path) {
  std::string text = zipIndexText(zip);
  const std::size_t line = text.find("\t" + path + "\n");
  EXPECT_NE(line, std::string::npos);
  text[line - 1] = text[line - 1] == '0' ? '1' : '0';
  return text;
}

// Whatever does not fit takes the whole archive, after one line that says
// why: what the entry route fetched up to the misfit, then one plain GET.
// What is installed is the new copy, and no staging or image is left.
TEST_F(EntryUpdateE2eTest, AMisfitTakesTheWholeArchiveAfterSayingWhy) {
  struct Case {
    std::string name = {};
    bool bundle = false;              // the bundle is updated, else the audio pack
    std::vector<ZipItem> items = {};  // of the archive offered
    Pinning pins = Pinning::none;
    // The index served in place of the true one, made from the archive.
    std::string (*index)(const std::string& zip) = nullptr;
    ServedAs served = {};
    std::vector<FileFault> faults = {};  // met by the archive's requests in turn
    // An installed file (below the support root) given other bytes of the
    // same length, which the start-up check does not see.
    std::string installedChange = {};
    std::string reason = {};
    bool entriesFetched = false;  // the changed entries' spans were fetched before the misfit
    // The entries whose span was asked for before the misfit, when not
    // those: spans are asked in offset order, and the first one failed.
    std::set<std::string> asked = {};
  };
  const std::vector<ZipItem> changed = largeAudioItems("2");
  const auto plus = [&](ZipItem item) {
    std::vector<ZipItem> items = changed;
    items.push_back(std::move(item));
    return items;
  };
  const std::string gameRoot = "Virelune.app/Contents/Game/";
  std::vector<ZipItem> nestedBundle = largeBundleItems("2");
  for (ZipItem& item : nestedBundle) item.name = "Game/" + item.name;
  const std::vector<Case> cases = {
      {.name = "ranges ignored",
       .items = changed,
       .served = ServedAs{.honourRanges = false},
       .reason = "server ignored the range"},
      {.name = "the archive replaced on the host after its tail",
       .items = changed,
       .faults = {served(), FileFault{.replacement = zipOf(changed)}},
       .reason = "server ignored the range",
       .asked = {"Audio/theme.ogg"}},
      {.name = "another archive's index",
       .items = changed,
       .pins = Pinning::indexed,
       .index = [](const std::string&) { return zipIndexText(zipOf(largeAudioItems("3"))); },
       .reason = "central directory does not match the index"},
      {.name = "a wrong hash in the index",
       .items = changed,
       .pins = Pinning::indexed,
       .index = [](const std::string& zip) { return indexWithWrongHash(zip, "Audio/theme.ogg"); },
       .reason = "sha256 of \"Audio/theme.ogg\" does not match",
       .entriesFetched = true},
      {.name = "an installed file changed",
       .items = changed,
       .installedChange = gameRoot + "Audio/BGM/one.ogg",
       .reason = "Audio/BGM/one.ogg changed on the disk",
       .entriesFetched = true},
      {.name = "an installed file changed, with an index",
       .items = changed,
       .pins = Pinning::indexed,
       .installedChange = gameRoot + "Audio/BGM/three.ogg",
       .reason = "Audio/BGM/three.ogg changed on the disk",
       .entriesFetched = true},
      {.name = "an installed file of the bundle changed",
       .bundle = true,
       .items = largeBundleItems("2"),
       .pins = Pinning::indexed,
       .installedChange = "Virelune.app/Contents/Resources/a.dat",
       .reason = "Contents/Resources/a.dat changed on the disk",
       .entriesFetched = true},
      {.name = "a bundle below the archive's top",
       .bundle = true,
       .items = nestedBundle,
       .reason = "bundle not at the archive's top"},
      {.name = "names differing in case",
       .items = plus({"Audio/BGM/One.ogg", "louder"}),
       .reason = "names differ only in case: Audio/BGM/one.ogg and Audio/BGM/One.ogg"},
      {.name = "an AppleDouble entry",
       .items = plus({"Audio/._theme.ogg", "x"}),
       .reason = "AppleDouble entry: Audio/._theme.ogg"},
      {.name = "an entry outside the audio folder",
       .items = plus({"Extras/readme.txt", "read me"}),
       .reason = "entry outside Audio/: Extras/readme.txt"},
  };
  const Release before = firstRelease();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    useHome(dir);
    const std::string prefix = "/misfit/" + std::to_string(&c - cases.data());
    offer(before, prefix + "/1");
    runOk();
    if (!c.installedChange.empty()) {
      const std::string path = inSupport(c.installedChange);
      std::string bytes = readFile(path);
      bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
      writeFile(path, bytes);
    }
    Release after = before;
    (c.bundle ? after.setupVersion : after.audioVersion) = "2.0";
    (c.bundle ? after.setup : after.audio) = c.items;
    (c.bundle ? after.setupPins : after.audioPins) = c.pins;
    if (c.index) (c.bundle ? after.setupIndex : after.audioIndex) = c.index(zipOf(c.items));
    Offered files = offer(after, prefix + "/2", c.served);
    RangedFile& file = c.bundle ? files.setup : files.audio;
    file.plan(c.faults);

    const LauncherExit exit = runOk();
    const std::string fallback = std::string(c.bundle ? "Updating setup...\n" : "Updating audio...\n") +
                                 (c.entriesFetched ? std::string(downloaded) : "") + "Patch not usable (" + c.reason +
                                 "); downloading the whole archive\n" + std::string(downloaded);
    EXPECT_EQ(printable(withoutIntermediateProgress(exit.output)),
              printable(std::string(banner) + fallback + (c.bundle ? audioLines + gameLines : "") + launching));
    const std::vector<ZipItem>& old = c.bundle ? before.setup : before.audio;
    std::vector<std::string> expected =
        expectedRanges(file.body(), c.entriesFetched ? changedEntries(old, c.items, false) : c.asked);
    expected.push_back("");
    EXPECT_EQ(sorted(file.ranges()), sorted(expected));
    ASSERT_FALSE(file.ranges().empty());
    EXPECT_EQ(file.ranges().back(), "") << "the whole archive comes last, in one plain GET";
    EXPECT_EQ(readFile(inSupport("versions.txt")), record(after.setupVersion, after.audioVersion, "1.0"));
    for (const ZipItem& item : c.items) {
      const std::string name = item.name.starts_with("Game/") ? item.name.substr(5) : item.name;
      if (name.ends_with("/") || name.starts_with("Audio/._") || name.starts_with("Extras/")) continue;
      const std::string installed = c.bundle ? inSupport(name) : inSupport(gameRoot + name);
      if ((item.unixMode & 0170000) == 0120000) {
        EXPECT_EQ(readLink(installed).value_or(""), item.data) << name;
      } else {
        EXPECT_EQ(sha256Of(readFile(installed)), sha256Of(item.data)) << name;
      }
    }
    for (const char* left : {"_setup_unpack", "setup.tmp.zip", "Virelune.app/Contents/Game/_audio_unpack",
                             "Virelune.app/Contents/Game/audio.tmp.zip"}) {
      EXPECT_FALSE(entryType(inSupport(left)).has_value()) << left;
    }
  }
}

// Which list a line allows: an index pinned on a pinned line, the central
// directory on an unpinned one, and nothing on a pinned line without an
// index pin, which takes the whole archive in one plain GET, as does every
// host that does not offer what ranges need.
TEST_F(EntryUpdateE2eTest, TheLineAndTheHostDecideWhetherTheUpdateGoesEntryByEntry) {
  struct Case {
    std::string name;
    Pinning pins;
    ServedAs served;
    bool byEntries;
    bool signedFeed = false;
    std::string downloadLine = std::string(downloaded);  // a body without a length ends otherwise
  };
  const std::vector<Case> cases = {
      {"pinned, with an index", Pinning::indexed, {}, true},
      {"unpinned", Pinning::none, {}, true},
      {"pinned, without an index", Pinning::pinned, {}, false},
      {"signed, with an index", Pinning::indexed, {}, true, true},
      {"signed, without an index", Pinning::pinned, {}, false, true},
      {"no Accept-Ranges", Pinning::indexed, ServedAs{.acceptRanges = false}, false},
      {"a weak ETag", Pinning::indexed, ServedAs{.etag = ServedAs::Etag::weak}, false},
      {"no ETag", Pinning::none, ServedAs{.etag = ServedAs::Etag::none}, false},
      {"no length", Pinning::none, ServedAs{.chunked = true}, false, false, "Download complete.\n"},
  };
  // Pinned, so that a signed feed takes it.
  Release before = firstRelease();
  before.audioPins = Pinning::pinned;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    useHome(dir);
    const std::string prefix = "/lines/" + std::to_string(&c - cases.data());
    if (c.signedFeed) signer_ = std::make_unique<FeedSigner>(VIRELUNE_E2E_FEED_SECRET_KEY);
    offer(before, prefix + "/1");
    runOk();
    Release after = before;
    after.audioVersion = "2.0";
    after.audio = largeAudioItems("2");
    after.audioPins = c.pins;
    Offered files = offer(after, prefix + "/2", c.served);

    const LauncherExit exit = runOk();
    EXPECT_EQ(printable(withoutIntermediateProgress(exit.output)),
              printable(std::string(banner) + "Updating audio...\n" + c.downloadLine + launching));
    if (c.byEntries) {
      EXPECT_EQ(sorted(files.audio.ranges()),
                expectedRanges(files.audio.body(), changedEntries(before.audio, after.audio, false)));
    } else {
      EXPECT_EQ(files.audio.ranges(), std::vector<std::string>{""});
    }
    EXPECT_EQ(requestsFor(prefix + "/2/audio-2.0.zip.index"), c.pins == Pinning::indexed ? 1 : 0);
    EXPECT_EQ(readFile(inSupport("versions.txt")), record("1.0", "2.0", "1.0"));
    EXPECT_EQ(sha256Of(readFile(inSupport("Virelune.app/Contents/Game/Audio/theme.ogg"))),
              sha256Of(after.audio[0].data));
    signer_.reset();
  }
}

// A game an older launcher installed has no kept indexes: its first update
// takes the whole archives and leaves them, and the next goes entry by
// entry.
TEST_F(EntryUpdateE2eTest, AGameInstalledWithoutKeptIndexesGainsThemFromAWholeUpdate) {
  Release release = firstRelease();
  offer(release, "/older/1");
  runOk();
  for (const char* index :
       {"setup.index", "Virelune.app/Contents/Game/Audio.index", "Virelune.app/Contents/Game/Game.index"}) {
    ASSERT_TRUE(removeEntry(inSupport(index)));
  }

  Release second = release;
  second.audioVersion = "2.0";
  second.audio = largeAudioItems("2");
  Offered files = offer(second, "/older/2");
  runOk();
  EXPECT_EQ(files.audio.ranges(), std::vector<std::string>{""});
  EXPECT_TRUE(exists(inSupport("Virelune.app/Contents/Game/Audio.index")));

  Release third = second;
  third.audioVersion = "3.0";
  third.audio = largeAudioItems("3");
  files = offer(third, "/older/3");
  runOk();
  EXPECT_EQ(sorted(files.audio.ranges()),
            expectedRanges(files.audio.body(), changedEntries(second.audio, third.audio, false)));
  EXPECT_EQ(sha256Of(readFile(inSupport("Virelune.app/Contents/Game/Audio/theme.ogg"))), sha256Of(third.audio[0].data));
  EXPECT_EQ(readFile(inSupport("versions.txt")), record("1.0", "3.0", "1.0"));
}

// A disk error is not a misfit: the staged audio cannot take the installed
// one's place (a file stands where the backup folder goes), the run ends
// with that error and nothing more is fetched, and the installed audio and
// the record stay as they were.
TEST_F(EntryUpdateE2eTest, ADiskErrorAfterStagingEndsTheRun) {
  const Release before = firstRelease();
  offer(before, "/disk/1");
  runOk();
  const std::string backup = inSupport("Virelune.app/Contents/Backup");
  ASSERT_TRUE(removeTree(backup));
  writeFile(backup, "not a folder");
  const std::map<std::string, std::string> installed = digestTree(inSupport("Virelune.app/Contents/Game"));

  Release after = before;
  after.audioVersion = "2.0";
  after.audio = largeAudioItems("2");
  Offered files = offer(after, "/disk/2");
  ASSERT_TRUE(removeEntry(openRecord_));
  const LauncherExit exit = runLauncher();
  EXPECT_EQ(exit.status, 1) << exit.errors;
  const std::string console = withoutIntermediateProgress(exit.output);
  EXPECT_TRUE(console.starts_with(std::string(banner) + audioLines + "Launcher error: ")) << printable(console);
  EXPECT_EQ(console.find("Patch not usable"), std::string::npos) << printable(console);
  EXPECT_EQ(sorted(files.audio.ranges()),
            expectedRanges(files.audio.body(), changedEntries(before.audio, after.audio, false)));
  EXPECT_EQ(readFile(inSupport("versions.txt")), record("1.0", "1.0", "1.0"));
  // The staging is removed at the next start, as after any run that ended
  // halfway; the image of the archive is not left behind.
  std::map<std::string, std::string> left = digestTree(inSupport("Virelune.app/Contents/Game"));
  std::erase_if(left, [](const auto& entry) { return entry.first.starts_with("_audio_unpack/"); });
  EXPECT_EQ(show(left), show(installed));
  EXPECT_FALSE(openStarted());
}

// Against a real web server: nginx's own ETag and ranges over HTTP/2. The
// manifest comes from the test's server, the audio archive and its index
// from nginx, which answers the plain request, then a 206 for the tail and
// for each changed entry's span.
TEST_F(EntryUpdateE2eTest, ARealServerServesTheRanges) {
  NginxServer nginx(ca_);
  const Release before = firstRelease();
  offer(before, "/nginx/1");
  runOk();
  const std::vector<ZipItem> audio = largeAudioItems("2");
  const std::string zip = zipOf(audio);
  const std::string index = zipIndexText(zip);
  writeFile(nginx.root() + "/audio-2.zip", zip);
  writeFile(nginx.root() + "/audio-2.zip.index", index);
  publishManifest("setup|1.0|https://127.0.0.1:1/unused.zip\naudio|2.0|" + nginx.url("/audio-2.zip") +
                  "|sha256:" + sha256Of(zip) + "|size:" + std::to_string(zip.size()) + "|index:" + sha256Of(index) +
                  "\ngame|1.0|https://127.0.0.1:1/unused.rgssad\n");

  const LauncherExit exit = runOk();
  EXPECT_EQ(printable(withoutIntermediateProgress(exit.output)),
            printable(std::string(banner) + audioLines + launching));
  for (const ZipItem& item : audio) {
    EXPECT_EQ(sha256Of(readFile(inSupport("Virelune.app/Contents/Game/" + item.name))), sha256Of(item.data))
        << item.name;
  }
  const std::size_t ranges = expectedRanges(zip, changedEntries(before.audio, audio, false)).size() - 1;
  std::vector<std::string> log = nginx.accessLog(ranges + 2, std::chrono::seconds(5));
  std::vector<std::string> expected = {"HTTP/2.0 200 /audio-2.zip.index", "HTTP/2.0 200 /audio-2.zip"};
  expected.insert(expected.end(), ranges, "HTTP/2.0 206 /audio-2.zip");
  EXPECT_EQ(sorted(log), sorted(expected));
}

// A disk that fills while the new bundle is staged: the room runs out as
// its files are written in the staging folder, and that ends the run as a disk
// error, never as a misfit that would fetch the whole archive. The game,
// copied from an installation a run made, stands on a small disk of its
// own for the run that updates it.
TEST_F(EntryUpdateE2eTest, ADiskThatFillsDuringStagingEndsTheRun) {
  const Release before = firstRelease();
  offer(before, "/full/1");
  runOk();
  const std::string installedHome = home_;
  Release after = before;
  after.setupVersion = "2.0";
  after.setup = largeBundleItems("2");
  Offered files = offer(after, "/full/2");

  const std::string disk = tmp_ / "small";
  ASSERT_TRUE(makeDirs(disk, 0755));
  const std::string report = tmp_ / "report";
  // Room for the installed game (about 1 MB) and the image's tail and
  // spans, not for the staged bundle's copies as well.
  const Result<int> status = onSmallDisk(disk, "size=1400k", [&] {
    const std::string copied = disk + "/home";
    RunningProgram copy("/bin/cp", {}, cwd_, tmp_ / "cp.log", {"-a", installedHome, copied});
    if (copy.finish().status != 0) return 3;
    home_ = copied;
    const Tree bundle = listTree(bundlePath());
    RunningProgram launcher(VIRELUNE_E2E_LAUNCHER, envWith("HOME", copied), cwd_, tmp_ / "launcher.log");
    const LauncherExit exit = launcher.finish();
    writeFile(report, std::to_string(exit.status) + "\n" + withoutIntermediateProgress(exit.output));
    if (readFile(inSupport("versions.txt")) != record("1.0", "1.0", "1.0")) return 4;
    if (listTree(bundlePath()) != bundle) return 5;
    return 0;
  });
  ASSERT_TRUE(status) << status.error().message;
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == cannotMountSmallDisk) {
    GTEST_SKIP() << "no small tmpfs can be mounted here (needs the right to make a mount namespace)";
  }
  ASSERT_TRUE(WIFEXITED(*status)) << "the run was killed";
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "3: the copy failed, 4: the record changed, 5: the bundle changed";
  const std::string result = readFile(report);
  EXPECT_TRUE(result.starts_with("1\n" + std::string(banner) + "Updating setup...\n")) << printable(result);
  EXPECT_NE(result.find("Launcher error: "), std::string::npos) << printable(result);
  EXPECT_NE(result.find("No space left on device"), std::string::npos) << printable(result);
  EXPECT_EQ(result.find("Patch not usable"), std::string::npos) << printable(result);
  // The tail and the changed entries' spans, and no whole download.
  EXPECT_EQ(sorted(files.setup.ranges()),
            expectedRanges(files.setup.body(), changedEntries(before.setup, after.setup, false)));
}

}  // namespace
}  // namespace virelune::testing
