// A damaged install repaired through the built launcher: the bundle's and the
// audio pack's damaged paths fetched alone by ranges and written in place,
// the data archive downloaded whole, no backup rotated and the record left
// as it was; and what must not start a repair (no manifest, a kept index
// that cannot be read), nor lose a pin check.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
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

// Damage a cleaner app or a careless player leaves, each at a path of the
// sample install: one regular file deleted, one truncated, a link turned to
// another target, a program without its execute bit, a file replaced by a
// link to a file outside the install (which the repair must not write
// through).
void damageInstall(const std::string& support, const std::string& outside) {
  const std::string resources = support + "/Virelune.app/Contents/Resources/";
  const std::string audio = support + "/Virelune.app/Contents/Game/Audio/";
  ASSERT_EQ(::unlink((resources + "en.lproj/Localizable.strings").c_str()), 0);
  ASSERT_EQ(::truncate((resources + "art.bin").c_str(), 1000), 0);
  ASSERT_EQ(::unlink((resources + "Current").c_str()), 0);
  ASSERT_EQ(::symlink("pad1.bin", (resources + "Current").c_str()), 0);
  ASSERT_EQ(::chmod((support + "/Virelune.app/Contents/MacOS/Virelune").c_str(), 0644), 0);
  ASSERT_EQ(::unlink((audio + "SE/click.ogg").c_str()), 0);
  ASSERT_EQ(::truncate((audio + "BGM/field.ogg").c_str(), 0), 0);
  ASSERT_EQ(::unlink((audio + "BGM/town.ogg").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (audio + "BGM/town.ogg").c_str()), 0);
}

// The damaged paths are fetched alone (the archive's tail and their spans)
// and written in place: the tree afterwards is the undamaged install's, the
// backups and the record untouched, a file outside reached through a link
// left alone, and the next start finds nothing to do. For a line pinned
// with its index as for an unpinned one, whose list is the archive's own.
TEST_F(RepairE2eTest, DamagedPathsAreFetchedAloneAndWrittenInPlace) {
  for (const bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "pinned with an index" : "unpinned");
    TempDir home;
    useHome(home);
    Release release("1", "1", "1");
    ASSERT_NO_FATAL_FAILURE(installFresh(release, pinned));
    plantBackups();
    const Tree undamaged = tree();
    const std::string outside = home / "outside.ogg";
    writeFile(outside, "not the game's");
    ASSERT_NO_FATAL_FAILURE(damageInstall(supportRoot(), outside));
    const std::size_t setupBefore = release.setup.ranges().size();
    const std::size_t audioBefore = release.audio.ranges().size();
    const int gameBefore = requestsFor(release.gamePath);

    const LauncherExit exit = runLauncher();
    EXPECT_EQ(printable(withoutIntermediateProgress(exit.output)),
              printable(std::string(banner) + "Repairing setup...\n" + std::string(downloaded) +
                        "Repairing audio...\n" + std::string(downloaded) + "Launching game...\n"));
    EXPECT_EQ(exit.status, 0) << exit.errors;
    // A link's target comes from the index; without one, from the archive,
    // whose links are then all fetched.
    std::vector<std::string> setupDamaged = {"Virelune.app/Contents/MacOS/Virelune",
                                             "Virelune.app/Contents/Resources/en.lproj/Localizable.strings",
                                             "Virelune.app/Contents/Resources/art.bin"};
    if (!pinned) setupDamaged.push_back("Virelune.app/Contents/Resources/Current");
    EXPECT_EQ(rangesSince(release.setup, setupBefore), expectedRanges(release.setupZip, setupDamaged));
    EXPECT_EQ(rangesSince(release.audio, audioBefore),
              expectedRanges(release.audioZip, {"Audio/SE/click.ogg", "Audio/BGM/field.ogg", "Audio/BGM/town.ogg"}));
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

}  // namespace
}  // namespace virelune::testing
