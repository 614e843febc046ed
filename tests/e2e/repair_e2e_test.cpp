// A damaged install repaired through the built launcher: the bundle's and the
// audio pack's damaged paths fetched alone by ranges and written in place,
// the data archive downloaded whole, no backup rotated and the record left
// as it was; and what must not start a repair (no manifest, a kept index
// that cannot be read), nor lose a pin check.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "e2e/launcher_fixture.h"
#include "e2e/repair_fixture.h"
#include "support/feed_signer.h"
#include "support/printable.h"
#include "support/sha256_of.h"

namespace virelune::testing {
namespace {

class RepairE2eTest : public RangedInstallTest {};

// The damaged paths are fetched alone (the archive's tail and their spans)
// and written in place: the tree afterwards is the undamaged install's, the
// backups and the record untouched, a file outside reached through a link
// left alone, and the next start finds nothing to do. For a line pinned
// with its index as for an unpinned one, whose list is the archive's own;
// from a host without ranges the one plain request brings the whole
// archive, and the same paths are written from it; from a host that offers
// ranges and then ignores them, the tail's answer shows it and the whole
// archive comes next.
TEST_F(RepairE2eTest, DamagedPathsAreFetchedAloneAndWrittenInPlace) {
  enum class Host { ranges, none, ignoring };
  struct Flavour {
    std::string name;
    bool pinned;
    Host host;
    bool indexed = true;  // a pinned line's index pin
  };
  const std::string ignored = "Patch not usable (server ignored the range); downloading the whole archive\n";
  for (const Flavour& f : std::vector<Flavour>{{"unpinned", false, Host::ranges},
                                               {"pinned with an index", true, Host::ranges},
                                               {"a host without ranges", false, Host::none},
                                               {"a host that ignores ranges", true, Host::ignoring},
                                               // No list to trust but the whole archive.
                                               {"pinned without an index", true, Host::ranges, false}}) {
    SCOPED_TRACE(f.name);
    const bool pinned = f.pinned;
    TempDir home;
    useHome(home);
    ServedAs as;
    as.acceptRanges = f.host != Host::none;
    as.honourRanges = f.host == Host::ranges;
    RangedRelease release("1", "1", "1", as);
    ASSERT_NO_FATAL_FAILURE(installFresh(release, pinned));
    publishManifest(linesOf(release, pinned, f.indexed));
    plantBackups();
    const Tree undamaged = tree();
    const std::string outside = home / "outside.ogg";
    writeFile(outside, "not the game's");
    ASSERT_NO_FATAL_FAILURE(damageInstall(supportRoot(), outside));
    const std::size_t setupBefore = release.setup.ranges().size();
    const std::size_t audioBefore = release.audio.ranges().size();
    const int gameBefore = requestsFor(release.gamePath);

    const LauncherExit exit = runLauncher();
    const std::string fetch = f.host == Host::ignoring ? ignored + std::string(downloaded) : std::string(downloaded);
    EXPECT_EQ(printable(withoutIntermediateProgress(exit.output)),
              printable(std::string(banner) + "Repairing setup...\n" + fetch + "Repairing audio...\n" + fetch +
                        "Launching game...\n"));
    EXPECT_EQ(exit.status, 0) << exit.errors;
    // A link's target comes from the index; without one, from the archive,
    // whose links are then all fetched.
    std::vector<std::string> setupDamaged = {"Virelune.app/Contents/MacOS/Virelune",
                                             "Virelune.app/Contents/Resources/en.lproj/Localizable.strings",
                                             "Virelune.app/Contents/Resources/art.bin"};
    if (!pinned) setupDamaged.push_back("Virelune.app/Contents/Resources/Current");
    if (f.host == Host::ranges && f.indexed) {
      EXPECT_EQ(rangesSince(release.setup, setupBefore), expectedRanges(release.setupZip, setupDamaged));
      EXPECT_EQ(rangesSince(release.audio, audioBefore),
                expectedRanges(release.audioZip, {"Audio/SE/click.ogg", "Audio/BGM/field.ogg", "Audio/BGM/town.ogg"}));
    } else {
      // The plain request, and after a range that came back whole, a plain
      // request again.
      const std::vector<std::string> whole = {""};
      const std::vector<std::string> tailThenWhole = {"", "", expectedRanges(release.setupZip, {})[1]};
      EXPECT_EQ(rangesSince(release.setup, setupBefore), f.host == Host::ignoring ? tailThenWhole : whole);
      const std::vector<std::string> audioTailThenWhole = {"", "", expectedRanges(release.audioZip, {})[1]};
      EXPECT_EQ(rangesSince(release.audio, audioBefore), f.host == Host::ignoring ? audioTailThenWhole : whole);
    }
    EXPECT_EQ(requestsFor(release.gamePath), gameBefore);
    EXPECT_EQ(show(tree()), show(undamaged));
    EXPECT_EQ(readFile(outside), "not the game's");

    const std::size_t setupAfter = release.setup.ranges().size();
    const std::size_t audioAfter = release.audio.ranges().size();
    const LauncherExit next = runLauncher();
    EXPECT_EQ(printable(next.output), printable(std::string(banner) + "Launching game...\n"));
    EXPECT_EQ(next.status, 0) << next.errors;
    EXPECT_EQ(release.setup.ranges().size(), setupAfter);
    EXPECT_EQ(release.audio.ranges().size(), audioAfter);
    EXPECT_EQ(show(tree()), show(undamaged));
  }
}

// Each kind of damage on its own, in the bundle of a pinned line: only the
// paths it touched are fetched, and what stood there is replaced without
// being followed: a folder gone, a folder turned into a link to a folder
// outside (whose files stay as they are), a folder where a file belongs, a
// FIFO where a file belongs.
TEST_F(RepairE2eTest, EachKindOfDamageIsRepairedAlone) {
  struct Case {
    std::string name;
    std::function<void(const std::string& resources, const std::string& outside)> damage;
    std::vector<std::string> fetched;  // the bundle's entries whose spans come
  };
  const std::string strings = "Virelune.app/Contents/Resources/en.lproj/Localizable.strings";
  const std::string art = "Virelune.app/Contents/Resources/art.bin";
  const std::vector<Case> cases = {
      {"a folder deleted",
       [](const std::string& resources, const std::string&) { ASSERT_TRUE(removeTree(resources + "en.lproj")); },
       {strings}},
      {"a folder turned into a link to a folder outside",
       [](const std::string& resources, const std::string& outside) {
         ASSERT_TRUE(removeTree(resources + "en.lproj"));
         ASSERT_TRUE(makeDirs(outside, 0755));
         writeFile(outside + "/Localizable.strings", "outside");
         ASSERT_EQ(::symlink(outside.c_str(), (resources + "en.lproj").c_str()), 0);
       },
       {strings}},
      {"a folder where a file belongs",
       [](const std::string& resources, const std::string&) {
         ASSERT_EQ(::unlink((resources + "art.bin").c_str()), 0);
         ASSERT_TRUE(makeDirs(resources + "art.bin/inner", 0755));
         writeFile(resources + "art.bin/inner/file", "in the way");
       },
       {art}},
      {"a file where a folder belongs",
       [](const std::string& resources, const std::string&) {
         ASSERT_TRUE(removeTree(resources + "en.lproj"));
         writeFile(resources + "en.lproj", "in the way");
       },
       {strings}},
      {"the last file deleted, partly in the tail",
       [](const std::string& resources, const std::string&) {
         ASSERT_EQ(::unlink((resources + "pad4.bin").c_str()), 0);
       },
       {"Virelune.app/Contents/Resources/pad4.bin"}},
      {"a FIFO where a file belongs",
       [](const std::string& resources, const std::string&) {
         ASSERT_EQ(::unlink((resources + "art.bin").c_str()), 0);
         ASSERT_EQ(::mkfifo((resources + "art.bin").c_str(), 0644), 0);
       },
       {art}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    useHome(home);
    RangedRelease release("1", "1", "1");
    ASSERT_NO_FATAL_FAILURE(installFresh(release, true));
    const Tree undamaged = tree();
    const std::string outside = home / "outside";
    ASSERT_NO_FATAL_FAILURE(c.damage(inSupport("Virelune.app/Contents/Resources") + "/", outside));
    const Tree outsideBefore = listTree(outside);
    const std::size_t setupBefore = release.setup.ranges().size();
    const std::size_t audioBefore = release.audio.ranges().size();

    const LauncherExit exit = runLauncher();
    EXPECT_EQ(
        printable(withoutIntermediateProgress(exit.output)),
        printable(std::string(banner) + "Repairing setup...\n" + std::string(downloaded) + "Launching game...\n"));
    EXPECT_EQ(exit.status, 0) << exit.errors;
    EXPECT_EQ(rangesSince(release.setup, setupBefore), expectedRanges(release.setupZip, c.fetched));
    EXPECT_EQ(release.audio.ranges().size(), audioBefore);
    EXPECT_EQ(show(tree()), show(undamaged));
    EXPECT_EQ(show(listTree(outside)), show(outsideBefore));
  }
}

// A damaged data archive is downloaded whole once more and put over what
// stands, never through a link there: no backup of it, the record as it
// was.
TEST_F(RepairE2eTest, ADamagedDataArchiveIsDownloadedWhole) {
  struct Case {
    std::string name;
    std::function<void(const std::string& archive, const std::string& outside)> damage;
  };
  const std::vector<Case> cases = {
      {"deleted", [](const std::string& archive, const std::string&) { ASSERT_EQ(::unlink(archive.c_str()), 0); }},
      {"truncated",
       [](const std::string& archive, const std::string&) { ASSERT_EQ(::truncate(archive.c_str(), 100), 0); }},
      {"a link to a file outside",
       [](const std::string& archive, const std::string& outside) {
         ASSERT_EQ(::unlink(archive.c_str()), 0);
         ASSERT_EQ(::symlink(outside.c_str(), archive.c_str()), 0);
       }},
      {"a folder in its place",
       [](const std::string& archive, const std::string&) {
         ASSERT_EQ(::unlink(archive.c_str()), 0);
         ASSERT_TRUE(makeDirs(archive + "/inner", 0755));
         writeFile(archive + "/inner/file", "in the way");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    useHome(home);
    RangedRelease release("1", "1", "1");
    ASSERT_NO_FATAL_FAILURE(installFresh(release, true));
    plantBackups();
    const Tree undamaged = tree();
    const std::string outside = home / "outside.rgssad";
    writeFile(outside, "not the game's");
    ASSERT_NO_FATAL_FAILURE(c.damage(inSupport("Virelune.app/Contents/Game/Game.rgssad"), outside));
    const std::size_t gameBefore = release.gameFile.ranges().size();

    const LauncherExit exit = runLauncher();
    EXPECT_EQ(printable(withoutIntermediateProgress(exit.output)),
              printable(std::string(banner) + "Repairing game archive...\n" + std::string(downloaded) +
                        "Launching game...\n"));
    EXPECT_EQ(exit.status, 0) << exit.errors;
    EXPECT_EQ(rangesSince(release.gameFile, gameBefore), std::vector<std::string>{""});
    EXPECT_EQ(show(tree()), show(undamaged));
    EXPECT_EQ(readFile(outside), "not the game's");
  }
}

// In a signed feed a repair is held to the pins like an update: a damaged
// component whose line has no pin ends the run before any download, while
// the same feed over an undamaged install starts the game, and a pinned
// line with its index repairs the damaged path alone.
TEST_F(RepairE2eTest, ASignedFeedsRepairChecksItsPinFirst) {
  struct Case {
    std::string name;
    bool damaged;
    bool audioPinned;
  };
  const std::string click = "Audio/SE/click.ogg";
  FeedSigner signer(VIRELUNE_E2E_FEED_SECRET_KEY);
  for (const Case& c : std::vector<Case>{
           {"damaged, no pin", true, false}, {"undamaged, no pin", false, false}, {"damaged, pinned", true, true}}) {
    SCOPED_TRACE(c.name);
    TempDir home;
    useHome(home);
    RangedRelease release("1", "1", "1");
    serve(release);
    const auto runSigned = [&](const std::string& text, std::uint64_t timestamp) {
      publishManifest(text);
      publish(std::string(manifestPath) + ".minisig",
              signer.sign(text, {false, "timestamp:" + std::to_string(timestamp) + "\tfile:patchmanifest.txt"}));
      lastRun_ = startProgram(VIRELUNE_E2E_SIGNED_LAUNCHER, {}, standardEnv());
      return lastRun_->finish();
    };
    const LauncherExit installed = runSigned(linesOf(release, true), 1700000000);
    ASSERT_EQ(installed.status, 0) << printable(installed.output) << installed.errors;
    const Tree undamaged = tree();
    if (c.damaged) {
      ASSERT_EQ(::unlink(inSupport("Virelune.app/Contents/Game/" + click).c_str()), 0);
    }
    const Tree before = tree();
    const std::size_t setupBefore = release.setup.ranges().size();
    const std::size_t audioBefore = release.audio.ranges().size();
    const std::size_t gameBefore = release.gameFile.ranges().size();
    const int indexBefore = requestsFor(release.audioPath + ".index");

    std::string text = linesOf(release, true);
    if (!c.audioPinned) {
      // The audio line as an unsigned feed may give it.
      const std::size_t audioLine = text.find("audio|");
      text.replace(audioLine, text.find('\n', audioLine) - audioLine,
                   "audio|" + release.audioVersion + "|" + server().url(release.audioPath));
    }
    const LauncherExit exit = runSigned(text, 1700000001);
    EXPECT_EQ(release.setup.ranges().size(), setupBefore);
    EXPECT_EQ(release.gameFile.ranges().size(), gameBefore);
    if (c.damaged && c.audioPinned) {
      EXPECT_EQ(
          printable(withoutIntermediateProgress(exit.output)),
          printable(std::string(banner) + "Repairing audio...\n" + std::string(downloaded) + "Launching game...\n"));
      EXPECT_EQ(exit.status, 0) << exit.errors;
      EXPECT_EQ(rangesSince(release.audio, audioBefore), expectedRanges(release.audioZip, {click}));
      EXPECT_EQ(requestsFor(release.audioPath + ".index"), indexBefore + 1);
      EXPECT_EQ(show(tree()), show(undamaged));
      continue;
    }
    if (c.damaged) {
      EXPECT_EQ(printable(exit.output),
                printable(std::string(banner) + "Launcher error: audio: no sha256 pin in the signed manifest\n"));
      EXPECT_EQ(exit.status, 1) << exit.errors;
    } else {
      EXPECT_EQ(printable(exit.output), printable(std::string(banner) + "Launching game...\n"));
      EXPECT_EQ(exit.status, 0) << exit.errors;
    }
    EXPECT_EQ(release.audio.ranges().size(), audioBefore);
    EXPECT_EQ(requestsFor(release.audioPath + ".index"), indexBefore);
    EXPECT_EQ(show(tree()), show(before));
  }
}

// Without the manifest a damaged install opens as it stands: nothing is
// repaired, nothing asked for.
TEST_F(RepairE2eTest, WithoutTheManifestADamagedInstallOpensAsItIs) {
  RangedRelease release("1", "1", "1");
  ASSERT_NO_FATAL_FAILURE(installFresh(release, false));
  ASSERT_NO_FATAL_FAILURE(damageInstall(supportRoot(), tmp_ / "outside.ogg"));
  ASSERT_EQ(::unlink(inSupport("Virelune.app/Contents/Game/Game.rgssad").c_str()), 0);
  const Tree damaged = tree();
  stopServer();

  const LauncherExit exit = runLauncher();
  EXPECT_EQ(printable(exit.output),
            printable(std::string(banner) + "Offline or manifest unavailable. Launching installed game...\n"));
  EXPECT_EQ(exit.status, 0) << exit.errors;
  EXPECT_EQ(show(tree()), show(damaged));
  EXPECT_TRUE(openStarted());
}

// A kept index that cannot be read is no index: its damaged copy is left
// as it stands, and a FIFO in its place does not hold the start up. A link
// in its place is not followed, even to the copy's own index.
TEST_F(RepairE2eTest, AKeptIndexThatCannotBeReadIsNone) {
  struct Case {
    std::string name;
    std::string index;    // below the support root
    std::string damaged;  // the file deleted, below the support root
    std::function<void(const std::string& index, const std::string& aside)> replace;
  };
  const auto garbage = [](const std::string& index, const std::string&) { writeFile(index, "not an index\n\x01"); };
  const auto fifo = [](const std::string& index, const std::string&) {
    ASSERT_EQ(::unlink(index.c_str()), 0);
    ASSERT_EQ(::mkfifo(index.c_str(), 0644), 0);
  };
  // The index moved aside, and a link to it in its place.
  const auto link = [](const std::string& index, const std::string& aside) {
    ASSERT_EQ(::rename(index.c_str(), aside.c_str()), 0);
    ASSERT_EQ(::symlink(aside.c_str(), index.c_str()), 0);
  };
  const std::string program = "Virelune.app/Contents/MacOS/Virelune";
  const std::string click = "Virelune.app/Contents/Game/Audio/SE/click.ogg";
  const std::string game = "Virelune.app/Contents/Game/Game.rgssad";
  const std::vector<Case> cases = {
      {"garbage for the bundle", "setup.index", program, garbage},
      {"a FIFO for the bundle", "setup.index", program, fifo},
      {"a link for the bundle", "setup.index", program, link},
      {"a FIFO for the audio pack", "Virelune.app/Contents/Game/Audio.index", click, fifo},
      {"a link for the audio pack", "Virelune.app/Contents/Game/Audio.index", click, link},
      {"garbage for the data archive", "Virelune.app/Contents/Game/Game.index", game, garbage},
      {"a FIFO for the data archive", "Virelune.app/Contents/Game/Game.index", game, fifo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    useHome(home);
    RangedRelease release("1", "1", "1");
    ASSERT_NO_FATAL_FAILURE(installFresh(release, false));
    ASSERT_EQ(::unlink(inSupport(c.damaged).c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(c.replace(inSupport(c.index), home / "aside.index"));
    const Tree damaged = tree();
    const std::size_t requestsBefore =
        release.setup.ranges().size() + release.audio.ranges().size() + release.gameFile.ranges().size();

    const std::unique_ptr<RunningProgram> launcher = startLauncher();
    const LauncherExit exit = launcher->finish(std::chrono::seconds(60));
    EXPECT_EQ(printable(exit.output), printable(std::string(banner) + "Launching game...\n"));
    EXPECT_EQ(exit.status, 0) << exit.errors;
    EXPECT_EQ(release.setup.ranges().size() + release.audio.ranges().size() + release.gameFile.ranges().size(),
              requestsBefore);
    EXPECT_EQ(show(tree()), show(damaged));
  }
}

}  // namespace
}  // namespace virelune::testing
