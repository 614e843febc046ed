// The built launcher killed at points spread over an update of the bundle
// and the audio pack entry by entry, and over a repair in place: each cut
// leaves the record as it was, and a clean next start ends where an uncut
// run ends. A kill point is a request the server holds (or a range it
// stalls part way), so where the launcher stands is fixed by data.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "base/scope_guard.h"
#include "e2e/launcher_fixture.h"
#include "e2e/repair_fixture.h"
#include "support/printable.h"

namespace virelune::testing {
namespace {

enum class Which { setup, audio, game };

RangedFile& fileOf(RangedRelease& release, Which which) {
  switch (which) {
    case Which::setup:
      return release.setup;
    case Which::audio:
      return release.audio;
    case Which::game:
      return release.gameFile;
  }
  return release.setup;
}

const std::string& pathOf(const RangedRelease& release, Which which) {
  switch (which) {
    case Which::setup:
      return release.setupPath;
    case Which::audio:
      return release.audioPath;
    case Which::game:
      return release.gamePath;
  }
  return release.setupPath;
}

// Where a run is cut: at the request of `which` numbered `request` (from
// 0, counted over that run), whose answer is held back before its first
// byte, or, with `stallAt`, sent up to that offset of the file and then
// held.
struct KillPoint {
  std::string name;
  Which which;
  std::size_t request;
  std::optional<std::uint64_t> stallAt = std::nullopt;
};

class KilledUpdateE2eTest : public RangedInstallTest {
 protected:
  // Starts the launcher with `release`'s file cut at `point`, kills it once
  // the server holds that request, and lets the server go.
  void killAt(RangedRelease& release, const KillPoint& point) {
    RangedFile& file = fileOf(release, point.which);
    const std::size_t before = file.ranges().size();
    auto released = std::make_shared<std::atomic<bool>>(false);
    ScopeGuard release_([&] {
      *released = true;
      file.release();
    });
    if (point.stallAt) {
      std::vector<FileFault> faults(point.request, served());
      faults.push_back(stallAt(*point.stallAt));
      file.plan(faults);
    } else {
      auto seen = std::make_shared<std::atomic<std::size_t>>(0);
      server().route(pathOf(release, point.which),
                     [inner = file.handler(), seen, released, n = point.request](const HttpRequest& request) {
                       Reply reply = inner(request);
                       if ((*seen)++ == n)
                         reply.insert(reply.begin(), awaitUntil([released] { return released->load(); }));
                       return reply;
                     });
    }
    const std::unique_ptr<RunningProgram> killed = startLauncher();
    const bool reached = waitUntil([&] { return file.ranges().size() > before + point.request || killed->ended(); });
    EXPECT_TRUE(reached);
    EXPECT_FALSE(killed->ended()) << printable(killed->output());
    killed->kill();
    file.plan({});
    serve(release);
  }
};

// An update of the bundle and the audio pack entry by entry, and of the data
// archive whole, cut while a component's ranges come (its probe, its tail,
// its spans) and after a component's swap, converges on the next start.
TEST_F(KilledUpdateE2eTest, AKilledUpdateByEntriesConverges) {
  RangedRelease first("1", "1", "1");
  RangedRelease next("2", "2", "2");
  TempDir uncutHome;
  useHome(uncutHome);
  ASSERT_NO_FATAL_FAILURE(installFresh(first, true));
  serve(next);
  publishManifest(linesOf(next, true));
  const LauncherExit uncut = runLauncher();
  ASSERT_EQ(uncut.status, 0) << printable(uncut.output) << uncut.errors;
  const Tree updated = tree();

  const std::uint64_t setupSize = next.setupZip.size();
  const std::vector<KillPoint> points = {
      {"the bundle's probe", Which::setup, 0},
      {"the bundle's tail, part way", Which::setup, 1, setupSize - 30000},
      {"the bundle's second span", Which::setup, 3},
      {"the audio pack's probe, after the bundle's swap", Which::audio, 0},
      {"the audio pack's first span", Which::audio, 2},
      {"the data archive, after the audio pack's swap", Which::game, 0},
  };
  for (const KillPoint& point : points) {
    SCOPED_TRACE(point.name);
    TempDir home;
    useHome(home);
    ASSERT_NO_FATAL_FAILURE(installFresh(first, true));
    publishManifest(linesOf(next, true));
    ASSERT_NO_FATAL_FAILURE(killAt(next, point));
    EXPECT_EQ(readFile(inSupport("versions.txt")), record("1.0", "1.0", "1.0"));

    const LauncherExit exit = runLauncher();
    EXPECT_EQ(exit.status, 0) << printable(exit.output) << exit.errors;
    // Backups included: a copy the cut run installed whole is taken as
    // installed, so no backup rotates twice.
    EXPECT_EQ(show(tree()), show(updated));
  }
}

// A repair of the bundle, the audio pack and the data archive, cut while
// the damaged paths' ranges come and between one component's repair and the
// next, converges on the next start: the undamaged install, with nothing
// written through a link that stood at a damaged path.
TEST_F(KilledUpdateE2eTest, AKilledRepairConverges) {
  RangedRelease release("1", "1", "1");
  const std::uint64_t setupSize = release.setupZip.size();
  const std::vector<KillPoint> points = {
      {"the bundle's tail, part way", Which::setup, 1, setupSize - 30000},
      {"the bundle's second span", Which::setup, 3},
      {"the audio pack's probe, after the bundle's repair", Which::audio, 0},
      {"the audio pack's last span", Which::audio, 4},
      {"the data archive, after the audio pack's repair", Which::game, 0},
  };
  for (const KillPoint& point : points) {
    SCOPED_TRACE(point.name);
    TempDir home;
    useHome(home);
    ASSERT_NO_FATAL_FAILURE(installFresh(release, false));
    plantBackups();
    const Tree undamaged = tree();
    const std::string outside = home / "outside.ogg";
    writeFile(outside, "not the game's");
    ASSERT_NO_FATAL_FAILURE(damageInstall(supportRoot(), outside));
    ASSERT_EQ(::truncate(inSupport("Virelune.app/Contents/Game/Game.rgssad").c_str(), 10), 0);
    ASSERT_NO_FATAL_FAILURE(killAt(release, point));
    EXPECT_EQ(readFile(inSupport("versions.txt")), record("1.0", "1.0", "1.0"));

    const LauncherExit exit = runLauncher();
    EXPECT_EQ(exit.status, 0) << printable(exit.output) << exit.errors;
    EXPECT_EQ(show(tree()), show(undamaged));
    EXPECT_EQ(readFile(outside), "not the game's");
  }
}

}  // namespace
}  // namespace virelune::testing
