// The update run in this process, with a recording flush sink in place of
// the disk's: what the trace of system calls cannot tell on Linux, where a
// barrier through the drive's cache is one more fsync. The four barriers of
// a first installation come where docs/development.md ("After a power cut")
// promises them, and a folder flush that fails during an audio update ends
// the run before the record.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "e2e/launcher_fixture.h"
#include "launcher/update_run.h"
#include "support/env_guard.h"
#include "support/recording_flushes.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"

namespace virelune::testing {
namespace {

class InstallSeamTest : public LauncherTest {
 protected:
  // Runs the update run here, with the environment a launcher is started
  // with, its flushes handed to `flushes`; `console` gets what it wrote.
  Result<void> runHere(RecordingFlushes& flushes, std::string& console) {
    EnvGuard env;
    for (const std::string& entry : standardEnv()) {
      const std::size_t equals = entry.find('=');
      env.set(entry.substr(0, equals), entry.substr(equals + 1));
    }
    const std::string url = "https://127.0.0.1:" + std::to_string(VIRELUNE_E2E_PORT) + std::string(manifestPath);
    Result<void> result;
    console = withoutIntermediateProgress(captureStdout([&] { result = run(url, {}, flushes); }));
    return result;
  }
};

std::string shown(const std::vector<FlushEvent>& events) {
  std::string out;
  for (const FlushEvent& event : events) out += show(event) + "\n";
  return out;
}

// The position of the first event of `kind` at `path`; events.size() when
// there is none.
std::size_t positionOf(const std::vector<FlushEvent>& events, FlushEvent::Kind kind, const std::string& path) {
  std::size_t at = 0;
  while (at < events.size() && !(events[at].kind == kind && events[at].path == path)) ++at;
  return at;
}

// One barrier per commit: before the new bundle's rename, after the audio
// pack is unpacked, before the new data archive's rename, and for the record.
// Each one comes after every flush of what it commits, and before the name
// that commit gives exists.
TEST_F(InstallSeamTest, AFirstInstallationHasItsFourBarriersWhereTheReadmeSaysSo) {
  publishManifest("setup|1.0|" + publishZip("/files/setup-1.zip", bundleItems("1")) + "\naudio|1.0|" +
                  publishZip("/files/audio-1.zip", audioItems("1")) + "\ngame|1.0|" +
                  publish("/files/Game-1.rgssad", gameData("1")) + "\n");
  const std::string game = inSupport("Virelune.app/Contents/Game");
  struct Barrier {
    std::string path;
    std::string exposes;  // the installed name the commit gives
    bool exposedBefore;   // whether that name stands already at the barrier
  };
  const std::vector<Barrier> expected = {
      {inSupport("_setup_unpack/Virelune.app"), bundlePath(), false},
      {game, game + "/Audio/SE/click.ogg", true},
      {game + "/Game.rgssad.new", game + "/Game.rgssad", false},
      {inSupport("versions.txt.tmp"), inSupport("versions.txt"), false},
  };
  std::vector<std::string> seen;
  RecordingFlushes flushes;
  flushes.onBarrier([&](const std::string& path) {
    for (const Barrier& barrier : expected) {
      if (barrier.path == path) {
        seen.push_back(path + (exists(barrier.exposes) == barrier.exposedBefore ? "" : ": out of place"));
      }
    }
  });
  std::string console;
  const Result<void> result = runHere(flushes, console);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(console, std::string(banner) + "Updating setup...\n" + std::string(downloaded) + "Updating audio...\n" +
                         std::string(downloaded) + "Updating game archive...\n" + std::string(downloaded) +
                         "Launching game...\n");
  EXPECT_TRUE(waitUntil([&] { return openStarted(); }));

  std::vector<std::string> paths;
  for (const Barrier& barrier : expected) paths.push_back(barrier.path);
  EXPECT_EQ(flushes.barriers(), paths) << shown(flushes.events());
  EXPECT_EQ(seen, paths) << shown(flushes.events());

  // Every file of the bundle and of the audio pack is flushed before the
  // barrier of its commit, and the record's folder is the run's last flush.
  const std::vector<FlushEvent>& events = flushes.events();
  for (const std::string& file : {inSupport("_setup_unpack/Virelune.app/Contents/Info.plist"),
                                  inSupport("_setup_unpack/Virelune.app/Contents/MacOS/Virelune")}) {
    EXPECT_LT(positionOf(events, FlushEvent::file, file), positionOf(events, FlushEvent::barrier, paths[0])) << file;
  }
  for (const std::string& file : {game + "/Audio/theme.ogg", game + "/Audio/SE/click.ogg"}) {
    const std::size_t flushed = positionOf(events, FlushEvent::file, file);
    EXPECT_GT(flushed, positionOf(events, FlushEvent::barrier, paths[0])) << file;
    EXPECT_LT(flushed, positionOf(events, FlushEvent::barrier, paths[1])) << file;
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(show(events.back()), "folder " + supportRoot());
  EXPECT_LT(positionOf(events, FlushEvent::barrier, paths[3]), events.size() - 1);
}

// A folder's flush that fails during an audio update (one the extraction
// made, the bundle's backup folder after the old audio moved in, or the game
// root's barrier) ends the run with its error before the record: the record
// stays as it was, the data archive is not touched and the game is not
// started, so the next start tries again.
TEST_F(InstallSeamTest, AFailedFolderFlushDuringAnAudioUpdateEndsTheRunAndKeepsTheRecord) {
  const char* const folders[] = {
      "Virelune.app/Contents/Game/Audio/SE",
      "Virelune.app/Contents/Backup",
      "Virelune.app/Contents/Game",
  };
  std::vector<TempDir> homes(std::size(folders));
  for (std::size_t i = 0; i < std::size(folders); ++i) {
    const std::string failing = folders[i];
    SCOPED_TRACE(failing);
    useHome(homes[i]);
    installRecordedGame();
    publishManifest("setup|1.0|https://127.0.0.1:1/unused.zip\naudio|2.0|" +
                    publishZip("/files/audio-2.zip", audioItems("2")) + "\ngame|1.0|https://127.0.0.1:1/unused\n");
    RecordingFlushes flushes;
    flushes.failOn(inSupport(failing), EIO);
    std::string console;
    const Result<void> result = runHere(flushes, console);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "fsync " + inSupport(failing) + ": Input/output error");
    EXPECT_EQ(console, std::string(banner) + "Updating audio...\n" + std::string(downloaded));
    EXPECT_EQ(readFile(inSupport("versions.txt")), record("1.0", "1.0", "1.0"));
    EXPECT_EQ(readFile(inSupport("Virelune.app/Contents/Game/Game.rgssad")), gameData("1"));
    EXPECT_FALSE(exists(inSupport("versions.txt.tmp")));
    EXPECT_FALSE(openStarted());
  }
}

}  // namespace
}  // namespace virelune::testing
