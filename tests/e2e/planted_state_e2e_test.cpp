// What a player's disk can hold at the launcher's own names, through the
// built launcher: what a stale crash, a confused sync tool, a backup restore
// or another program leaves there (a link out of the support root, a dangling
// link, a link to the record, the floor or the installed archive, a FIFO, a
// folder). Each run must end as it would on an ordinary disk, or fail closed
// where the launcher always has (the floor), never hang, write nothing outside the support root,
// and leave a state that a later ordinary run finds current.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "base/paths.h"
#include "e2e/launcher_fixture.h"
#include "support/feed_signer.h"
#include "support/printable.h"
#include "support/sha256_of.h"
#include "support/zstd_tool.h"

namespace virelune::testing {
namespace {

const std::string signaturePath = std::string(manifestPath) + ".minisig";
constexpr std::string_view offlineLine = "Offline or manifest unavailable. Launching installed game...\n";
constexpr std::string_view gameRoot = "Virelune.app/Contents/Game/";

// How the support root is prepared, and which launcher runs against which
// manifest.
enum class Scenario {
  firstInstall,  // nothing installed; setup, audio and game offered
  audio,         // version 1 installed; audio 2.0 offered
  game,          // version 1 installed; the data archive 2.0 offered whole
  patch,         // version 1 installed; the data archive 2.0 offered as a patch too
  signedGame,    // the signed launcher; version 1 installed with a floor; game 2.0
};

// What is planted at the name before the run.
enum class Plant { linkOutside, danglingLink, linkInside, fifo, folder };

struct Row {
  std::string name;
  Scenario scenario;
  std::string at;  // below the support root
  Plant plant;
  std::string linkTarget = "";  // linkInside: below the support root
  // The run's console output, "" for the scenario's ordinary one; "<at>"
  // stands for the planted name's path.
  std::string output = "";
  // Whether a later ordinary run finds everything current. The floor as a
  // FIFO is refused at every start: it fails closed.
  bool converges = true;
};

class PlantedStateE2eTest : public LauncherTest {
 protected:
  std::string gameV1() const { return gameData("1"); }
  std::string gameV2() const { return gameData("2"); }

  // The support root and the manifest of `scenario`; returns the output of
  // its ordinary run.
  std::string prepare(Scenario scenario) {
    const std::string game2 = gameV2();
    const std::string gameLine = "game|2.0|" + publish("/files/Game-2.rgssad", game2) + "|sha256:" + sha256Of(game2) +
                                 "|size:" + std::to_string(game2.size()) + "\n";
    const std::string unused = "https://127.0.0.1:1/unused.zip";
    const std::string gameRun = std::string(banner) + "Updating game archive...\n" + std::string(downloaded);
    switch (scenario) {
      case Scenario::firstInstall: {
        const std::string setupZip = zipOf(bundleItems("1")), audioZip = zipOf(audioItems("1"));
        publishManifest("setup_mac|1.0|" + publish("/files/setup-1.zip", setupZip) + "|sha256:" + sha256Of(setupZip) +
                        "\naudio|1.0|" + publish("/files/audio-1.zip", audioZip) + "|sha256:" + sha256Of(audioZip) +
                        "\ngame|1.0|" + publish("/files/Game-1.rgssad", gameV1()) + "\n");
        return std::string(banner) + "Updating setup...\n" + std::string(downloaded) + "Updating audio...\n" +
               std::string(downloaded) + "Updating game archive...\n" + std::string(downloaded) + "Launching game...\n";
      }
      case Scenario::audio: {
        installRecordedGame();
        const std::string audioZip = zipOf(audioItems("2"));
        publishManifest("setup_mac|1.0|" + unused + "\naudio|2.0|" + publish("/files/audio-2.zip", audioZip) +
                        "\ngame|1.0|" + unused + "\n");
        return std::string(banner) + "Updating audio...\n" + std::string(downloaded) + "Launching game...\n";
      }
      case Scenario::game:
        installRecordedGame();
        publishManifest("setup_mac|1.0|" + unused + "\naudio|1.0|" + unused + "\n" + gameLine);
        return gameRun + "Launching game...\n";
      case Scenario::patch: {
        installRecordedGame();
        const std::string patch = zstdPatchOf(gameV1(), game2);
        publishManifest("setup_mac|1.0|" + unused + "\naudio|1.0|" + unused + "\n" + gameLine + "game_patch|2.0|" +
                        publish("/files/Game-1-to-2.zst", patch) + "|from:1.0|sha256:" + sha256Of(patch) +
                        "|size:" + std::to_string(patch.size()) + "\n");
        return gameRun + "Applying patch...\nLaunching game...\n";
      }
      case Scenario::signedGame: {
        installRecordedGame();
        put("manifest-timestamp.txt", "1600000000\n");
        const std::string text = "setup_mac|1.0|" + unused + "\naudio|1.0|" + unused + "\n" + gameLine;
        publishManifest(text);
        publish(signaturePath, signer_.sign(text, {false, "timestamp:1700000000\tfile:patchmanifest.txt"}));
        return gameRun + "Launching game...\n";
      }
    }
    return {};
  }

  LauncherExit run(Scenario scenario) {
    lastRun_ = scenario == Scenario::signedGame ? startProgram(VIRELUNE_E2E_SIGNED_LAUNCHER, {}, standardEnv())
                                                : startLauncher();
    // The watchdog: a run that hangs on what was planted is killed and
    // fails the row instead of holding the suite.
    return lastRun_->finish(std::chrono::seconds(30));
  }

  FeedSigner signer_{VIRELUNE_E2E_FEED_SECRET_KEY};
};

std::vector<Row> rows() {
  std::vector<Row> table;
  const auto each = [&](const std::string& at, Scenario scenario, const std::string& self) {
    table.push_back({at + ": a link to a file outside", scenario, at, Plant::linkOutside});
    table.push_back({at + ": a dangling link out of the support root", scenario, at, Plant::danglingLink});
    if (!self.empty()) table.push_back({at + ": a link to " + self, scenario, at, Plant::linkInside, self});
    table.push_back({at + ": a FIFO", scenario, at, Plant::fifo});
    table.push_back({at + ": a folder with a file", scenario, at, Plant::folder});
  };
  each("versions.txt.tmp", Scenario::game, "versions.txt");
  each("manifest-timestamp.txt.tmp", Scenario::signedGame, "manifest-timestamp.txt");
  each(std::string(gameRoot) + "Game.rgssad.new", Scenario::game, std::string(gameRoot) + "Game.rgssad");
  each(std::string(gameRoot) + "Game.rgssad.new", Scenario::patch, std::string(gameRoot) + "Game.rgssad");
  each(std::string(gameRoot) + "Game.rgssad.patch", Scenario::patch, std::string(gameRoot) + "Game.rgssad");
  each("setup.tmp.zip", Scenario::firstInstall, "");
  each(std::string(gameRoot) + "audio.tmp.zip", Scenario::audio, "");
  // Names that are read: a FIFO there is an unreadable file.
  table.push_back({"versions.txt: a FIFO, read as no record", Scenario::firstInstall, "versions.txt", Plant::fifo});
  table.push_back({"manifest-timestamp.txt: a FIFO, an unreadable floor", Scenario::signedGame,
                   "manifest-timestamp.txt", Plant::fifo, "", std::string(banner) + std::string(offlineLine), false});
  table.push_back({"Game.rgssad: a FIFO, so the patch is not usable", Scenario::patch,
                   std::string(gameRoot) + "Game.rgssad", Plant::fifo, "",
                   std::string(banner) + "Updating game archive...\n" + std::string(downloaded) +
                       "Applying patch...\nPatch not usable (open <at>: not a regular file); downloading the whole "
                       "archive\n" +
                       std::string(downloaded) + "Launching game...\n"});
  return table;
}

TEST_F(PlantedStateE2eTest, WhatStandsAtTheLaunchersNamesNeverTurnsItAgainstThePlayer) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    TempDir home, outside;
    useHome(home);
    writeFile(outside / "theirs", "their data");
    ASSERT_EQ(::chmod((outside / "theirs").c_str(), 0600), 0);
    const std::string ordinary = prepare(row.scenario);
    const std::string at = inSupport(row.at);
    ASSERT_TRUE(makeDirs(parentPath(at), 0755));
    ASSERT_TRUE(removeTree(at));
    switch (row.plant) {
      case Plant::linkOutside:
        ASSERT_EQ(::symlink((outside / "theirs").c_str(), at.c_str()), 0);
        break;
      case Plant::danglingLink:
        ASSERT_EQ(::symlink((outside / "absent").c_str(), at.c_str()), 0);
        break;
      case Plant::linkInside:
        ASSERT_EQ(::symlink(inSupport(row.linkTarget).c_str(), at.c_str()), 0);
        break;
      case Plant::fifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
        break;
      case Plant::folder:
        ASSERT_TRUE(makeDirs(at + "/inner", 0755));
        writeFile(at + "/inner/file", "x");
        break;
    }
    const Tree outsideBefore = listTree(outside.path());
    const Tree homeBefore = homeOutsideSupport();

    const LauncherExit exit = run(row.scenario);
    std::string want = row.output.empty() ? ordinary : row.output;
    if (const std::size_t mark = want.find("<at>"); mark != std::string::npos) want.replace(mark, 4, at);
    EXPECT_EQ(printable(withoutIntermediateProgress(exit.output)), printable(want));
    EXPECT_EQ(exit.status, 0) << exit.errors;
    EXPECT_EQ(show(listTree(outside.path())), show(outsideBefore)) << "something outside the support root changed";
    EXPECT_EQ(show(homeOutsideSupport()), show(homeBefore));
    if (!row.converges) continue;
    EXPECT_EQ(entryType(inSupport("versions.txt")), EntryType::regular);

    // The next ordinary start finds everything current and nothing left.
    const LauncherExit next = run(row.scenario);
    EXPECT_EQ(printable(withoutIntermediateProgress(next.output)),
              printable(std::string(banner) + "Launching game...\n"));
    EXPECT_EQ(next.status, 0) << next.errors;
    for (const std::string leftover :
         {"versions.txt.tmp", "manifest-timestamp.txt.tmp", "setup.tmp.zip",
          "Virelune.app/Contents/Game/Game.rgssad.new", "Virelune.app/Contents/Game/Game.rgssad.patch",
          "Virelune.app/Contents/Game/audio.tmp.zip"}) {
      EXPECT_FALSE(entryType(inSupport(leftover))) << leftover << " was left";
    }
    EXPECT_EQ(entryType(inSupport("Virelune.app/Contents/Game/Game.rgssad")), EntryType::regular);
    EXPECT_EQ(show(listTree(outside.path())), show(outsideBefore));
  }
}

// What a cut run left under names of ours is cleared at the next start, even
// one with nothing to update: a patch is never under way then, and a
// temporary record or floor was never the record or the floor.
TEST_F(PlantedStateE2eTest, AStartClearsWhatACutRunLeft) {
  installRecordedGame();
  publishManifest(
      "setup_mac|1.0|https://127.0.0.1:1/unused.zip\naudio|1.0|https://127.0.0.1:1/unused.zip\n"
      "game|1.0|https://127.0.0.1:1/unused.rgssad\n");
  put(std::string(gameRoot) + "Game.rgssad.patch", "half a patch");
  put("versions.txt.tmp", "setup=9\n");
  put("manifest-timestamp.txt.tmp", "9999999999\n");
  const LauncherExit exit = run(Scenario::game);
  EXPECT_EQ(printable(exit.output), printable(std::string(banner) + "Launching game...\n"));
  EXPECT_EQ(exit.status, 0) << exit.errors;
  for (const std::string& leftover : {std::string(gameRoot) + "Game.rgssad.patch", std::string("versions.txt.tmp"),
                                      std::string("manifest-timestamp.txt.tmp")}) {
    EXPECT_FALSE(entryType(inSupport(leftover))) << leftover << " was left";
  }
  EXPECT_EQ(readFile(inSupport("versions.txt")), record("1.0", "1.0", "1.0"));
}

}  // namespace
}  // namespace virelune::testing
