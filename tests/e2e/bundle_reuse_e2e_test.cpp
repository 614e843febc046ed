// A new bundle's game data taken from the previous bundle through the built
// launcher: after a setup update, the audio pack staged from the backup's
// copy and the data archive cloned from the backup's (or patched from it),
// so that only what changed is fetched; and an installed data archive that
// already is the one offered recorded without a fetch.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "e2e/launcher_fixture.h"
#include "e2e/repair_fixture.h"
#include "support/printable.h"
#include "support/sha256_of.h"
#include "support/zstd_tool.h"

namespace virelune::testing {
namespace {

class BundleReuseE2eTest : public RangedInstallTest {
 protected:
  // The game line of `release` in `lines` replaced by `line` (no newline).
  static std::string withGameLine(std::string lines, const std::string& line) {
    const std::size_t at = lines.find("game|");
    return lines.replace(at, lines.find('\n', at) - at, line);
  }
};

// After a bundle-only release the audio pack costs its tail alone, and the
// data archive is cloned from the backup's when its line pins it with a
// size; a differing version comes through a patch from the backup's
// archive; anything else is a whole download. The game ends the same in
// every case.
TEST_F(BundleReuseE2eTest, TheNewBundlesDataComesFromThePreviousOne) {
  struct Case {
    std::string name;
    std::string gameTag;  // of the release offered
    bool sized;           // the game line carries its size
    bool pinned;          // the game line carries its sha256
    bool patched;         // a patch from 1.0 is offered
    std::size_t gameRequests;
    std::size_t patchRequests;
    std::string gameLines;  // printed after "Updating game archive..."
  };
  const std::string d(downloaded);
  const std::vector<Case> cases = {
      {"the same version, pinned and sized", "1", true, true, false, 0, 0, d},
      {"the same version without a size", "1", false, true, false, 1, 0, d},
      {"the same version without a pin", "1", true, false, false, 1, 0, d},
      {"another version with a patch", "2", true, true, true, 0, 1, d + "Applying patch...\n"},
      {"another version without a patch", "2", true, true, false, 1, 0, d},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    useHome(home);
    RangedRelease first("1", "1", "1");
    ASSERT_NO_FATAL_FAILURE(installFresh(first, true));
    RangedRelease next("2", "1", c.gameTag);
    serve(next);
    const std::string patchPath = "/files/Game-1.0-to-" + next.gameVersion + ".rgssad.zst";
    const std::string patch = zstdPatchOf(first.game, next.game);
    publish(patchPath, patch);
    std::string game = "game|" + next.gameVersion + "|" + server().url(next.gamePath);
    if (c.pinned) game += "|sha256:" + sha256Of(next.game);
    if (c.sized) game += "|size:" + std::to_string(next.game.size());
    std::string lines = withGameLine(linesOf(next, true), game);
    if (c.patched) {
      lines += "game_patch|" + next.gameVersion + "|" + server().url(patchPath) +
               "|from:1.0|sha256:" + sha256Of(patch) + "\n";
    }
    publishManifest(lines);
    const int patchesBefore = requestsFor(patchPath);
    const int indexesBefore = requestsFor(next.audioPath + ".index");

    const LauncherExit exit = runLauncher();
    EXPECT_EQ(exit.status, 0) << printable(exit.output) << exit.errors;
    EXPECT_EQ(printable(withoutIntermediateProgress(exit.output)),
              printable(std::string(banner) + "Updating setup...\n" + d + "Updating audio...\n" + d +
                        "Updating game archive...\n" + c.gameLines + "Launching game...\n"));
    EXPECT_EQ(next.audio.ranges(), (std::vector<std::string>{"", expectedRanges(next.audioZip, {})[1]}));
    EXPECT_EQ(requestsFor(next.audioPath + ".index"), indexesBefore + 1);
    EXPECT_EQ(next.gameFile.ranges().size(), c.gameRequests);
    EXPECT_EQ(requestsFor(patchPath) - patchesBefore, static_cast<int>(c.patchRequests));

    EXPECT_EQ(readFile(inSupport("versions.txt")), record("2.0", "1.0", next.gameVersion));
    const std::string gameRoot = "Virelune.app/Contents/Game/";
    EXPECT_EQ(readFile(inSupport(gameRoot + "Game.rgssad")), next.game);
    EXPECT_EQ(readFile(inSupport("Backup/" + gameRoot + "Game.rgssad")), first.game);
    for (const ZipItem& item : next.audioItems) {
      EXPECT_EQ(readFile(inSupport(gameRoot + item.name)), item.data) << item.name;
      EXPECT_EQ(readFile(inSupport("Backup/" + gameRoot + item.name)), item.data) << item.name;
    }
    EXPECT_EQ(readFile(inSupport("Virelune.app/Contents/MacOS/Virelune")), next.setupItems[1].data);
    // The kept indexes are the new copies', and the next start finds
    // nothing to do.
    const LauncherExit again = runLauncher();
    EXPECT_EQ(printable(again.output), printable(std::string(banner) + "Launching game...\n"));
  }
}

// A run cut after the new data archive took its name and before the record
// left the archive offered in place: the next start records it with no
// download and no patch.
TEST_F(BundleReuseE2eTest, AnInstalledArchiveThatIsTheOneOfferedIsRecorded) {
  RangedRelease first("1", "1", "1");
  ASSERT_NO_FATAL_FAILURE(installFresh(first, true));
  RangedRelease next("1", "1", "2");
  serve(next);
  const std::string patchPath = "/files/Game-1.0-to-2.0.rgssad.zst";
  const std::string patch = zstdPatchOf(first.game, next.game);
  publish(patchPath, patch);
  publishManifest(linesOf(next, true) + "game_patch|2.0|" + server().url(patchPath) +
                  "|from:1.0|sha256:" + sha256Of(patch) + "\n");
  put("Virelune.app/Contents/Game/Game.rgssad", next.game);

  const LauncherExit exit = runLauncher();
  EXPECT_EQ(printable(exit.output), printable(std::string(banner) + "Updating game archive...\n" +
                                              std::string(downloaded) + "Launching game...\n"));
  EXPECT_EQ(exit.status, 0) << exit.errors;
  EXPECT_EQ(next.gameFile.ranges().size(), 0u);
  EXPECT_EQ(requestsFor(patchPath), 0);
  EXPECT_EQ(readFile(inSupport("versions.txt")), record("1.0", "1.0", "2.0"));
  EXPECT_EQ(readFile(inSupport("Virelune.app/Contents/Game/Game.rgssad")), next.game);
  const LauncherExit again = runLauncher();
  EXPECT_EQ(printable(again.output), printable(std::string(banner) + "Launching game...\n"));
  EXPECT_EQ(next.gameFile.ranges().size(), 0u);
}

// A previous bundle whose audio pack and data archive were damaged gives
// the new bundle only what is sound: a file of the old audio pack that is
// not what its kept index says makes the new one come whole, and an old
// data archive that fails its pin is not taken. The new copies are whole,
// and the next start finds nothing to do.
TEST_F(BundleReuseE2eTest, ADamagedPreviousCopyIsNotReused) {
  struct Case {
    std::string name;
    std::string path;     // in the old audio pack
    bool deleted;         // else one byte changed in place
    std::string changed;  // the misfit's path
  };
  const std::vector<Case> cases = {
      {"a file changed in place", "Audio/theme.ogg", false, "Audio/theme.ogg"},
      {"a file deleted", "Audio/SE/click.ogg", true, "Audio/SE/click.ogg"},
  };
  const std::string gameRoot = "Virelune.app/Contents/Game/";
  const std::string d(downloaded);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    useHome(home);
    RangedRelease first("1", "1", "1");
    ASSERT_NO_FATAL_FAILURE(installFresh(first, true));
    if (c.deleted) {
      ASSERT_EQ(::unlink(inSupport(gameRoot + c.path).c_str()), 0);
    } else {
      std::string data = readFile(inSupport(gameRoot + c.path));
      data[500] = static_cast<char>(data[500] ^ 0x55);
      writeFile(inSupport(gameRoot + c.path), data);
    }
    std::string game = first.game;
    game[10] = static_cast<char>(game[10] ^ 0x55);
    writeFile(inSupport(gameRoot + "Game.rgssad"), game);
    RangedRelease next("2", "1", "1");
    serve(next);
    publishManifest(linesOf(next, true));

    const LauncherExit exit = runLauncher();
    EXPECT_EQ(printable(withoutIntermediateProgress(exit.output)),
              printable(std::string(banner) + "Updating setup...\n" + d + "Updating audio...\n" + d +
                        "Patch not usable (" + c.changed + " changed on the disk); downloading the whole archive\n" +
                        d + "Updating game archive...\n" + d + "Launching game...\n"));
    EXPECT_EQ(exit.status, 0) << exit.errors;
    EXPECT_EQ(next.audio.ranges(), (std::vector<std::string>{"", expectedRanges(next.audioZip, {})[1], ""}));
    EXPECT_EQ(next.gameFile.ranges(), std::vector<std::string>{""});
    EXPECT_EQ(readFile(inSupport("versions.txt")), record("2.0", "1.0", "1.0"));
    for (const ZipItem& item : next.audioItems) {
      EXPECT_EQ(readFile(inSupport(gameRoot + item.name)), item.data) << item.name;
    }
    EXPECT_EQ(readFile(inSupport(gameRoot + "Game.rgssad")), next.game);
    const LauncherExit again = runLauncher();
    EXPECT_EQ(printable(again.output), printable(std::string(banner) + "Launching game...\n"));
  }
}

}  // namespace
}  // namespace virelune::testing
