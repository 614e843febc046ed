// Patch updates through the built launcher: a data archive that arrives as a
// zstd delta of the installed one, made by the standard tool as a publisher
// makes it, and every way such a patch can fail, each of which falls back to
// the whole archive with the result a whole download gives.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "base/scope_guard.h"
#include "e2e/launcher_fixture.h"
#include "support/feed_signer.h"
#include "support/printable.h"
#include "support/release_folder.h"
#include "support/sha256_of.h"
#include "support/zstd_tool.h"

namespace virelune::testing {
namespace {

constexpr std::string_view patchPath = "/files/Game-1.0-to-2.0.rgssad.zst";
constexpr std::string_view fullPath = "/files/Game-2.0.rgssad";
constexpr std::string_view applying = "Applying patch...\n";
constexpr std::string_view fallback = "; downloading the whole archive\n";
// The causes the patch's own checks give (applyPatch).
constexpr std::string_view notAFrameCause = "not a zstd frame";
constexpr std::string_view noChecksumCause = "frame has no checksum";
constexpr std::string_view resultPinCause = "sha256 of the patched archive does not match the manifest";

// `data` with a few scattered changes, as a new version changes a few maps:
// `mark` written over the bytes from `first` on, every 70,001 bytes.
std::string changed(std::string data, std::string_view mark = "EDIT!", std::size_t first = 1000) {
  for (std::size_t at = first; at < data.size(); at += 70001) data.replace(at, mark.size(), mark);
  return data;
}

class PatchE2eTest : public LauncherTest {
 protected:
  PatchE2eTest() : installed_(testing::sampleArchive(1)), next_(changed(installed_)) {}

  // Version 1.0 of everything installed and recorded, the data archive
  // `archive`.
  void installVersion1(const std::string& archive) {
    installRecordedGame();
    put("Virelune.app/Contents/Game/Game.rgssad", archive);
  }

  // The manifest: setup and audio as installed, the game at 2.0 as the
  // whole archive `next_` (pinned), then `patchLines`.
  void publishGame(const std::string& patchLines) {
    publishManifest(
        "setup|1.0|https://127.0.0.1:1/unused.zip\n"
        "audio|1.0|https://127.0.0.1:1/unused.zip\n"
        "game|2.0|" +
        publish(std::string(fullPath), next_) + "|sha256:" + sha256Of(next_) + "\n" + patchLines);
  }

  // A game_patch line from 1.0 to 2.0 at the patch's path, with `pin`.
  std::string patchLine(std::string_view pin, std::string_view from = "1.0", std::string_view to = "2.0") {
    std::string line =
        "game_patch|" + std::string(to) + "|" + server().url(std::string(patchPath)) + "|from:" + std::string(from);
    if (!pin.empty()) line += "|sha256:" + std::string(pin);
    return line + "\n";
  }

  // What a run that updates only the data archive prints, `between` after
  // its "Updating game archive..." line.
  static std::string gameRun(std::string_view between) {
    return std::string(banner) + "Updating game archive...\n" + std::string(between) + "Launching game...\n";
  }

  LauncherExit run(bool signedLauncher = false) {
    lastRun_ = signedLauncher ? startProgram(VIRELUNE_E2E_SIGNED_LAUNCHER, {}, standardEnv()) : startLauncher();
    return lastRun_->finish();
  }

  // The installation a successful update leaves: the new archive in place,
  // the old one its backup, no patch or download left, the record at 2.0.
  void expectUpdated() {
    EXPECT_EQ(readFile(inSupport("Virelune.app/Contents/Game/Game.rgssad")), next_);
    EXPECT_EQ(readFile(inSupport("Virelune.app/Contents/Backup/Game.rgssad.bak")), installedBefore_);
    EXPECT_FALSE(virelune::exists(inSupport("Virelune.app/Contents/Game/Game.rgssad.patch")));
    EXPECT_FALSE(virelune::exists(inSupport("Virelune.app/Contents/Game/Game.rgssad.new")));
    EXPECT_EQ(readFile(inSupport("versions.txt")), record("1.0", "1.0", "2.0"));
  }

  const std::string installed_;
  const std::string next_;
  std::string installedBefore_ = installed_;  // what the backup must hold
};

// The patch is fetched, never the whole archive, and the result is the new
// version byte for byte, with the usual backup.
TEST_F(PatchE2eTest, APatchReplacesTheWholeDownload) {
  installVersion1(installed_);
  const std::string patch = zstdPatchOf(installed_, next_);
  ASSERT_LT(patch.size(), next_.size() / 10);
  publish(std::string(patchPath), patch);
  publishGame(patchLine(sha256Of(patch)));

  const LauncherExit exit = run();
  EXPECT_EQ(printable(withoutIntermediateProgress(exit.output)),
            printable(gameRun(std::string(downloaded) + std::string(applying))));
  EXPECT_EQ(exit.status, 0) << exit.errors;
  EXPECT_EQ(requestsFor(patchPath), 1);
  EXPECT_EQ(requestsFor(fullPath), 0);
  expectUpdated();
  EXPECT_TRUE(openStarted());
}

// Every way a patch can be unusable falls back to the whole archive: the
// patch is asked for, then the whole archive, and the result is the same.
TEST_F(PatchE2eTest, AnUnusablePatchFallsBackToTheWholeArchive) {
  struct Case {
    std::string name;
    std::string installed;  // the installed archive (a player may have changed it)
    Reply served;           // at the patch's path
    std::string pin;        // of the patch line; "" for none
    std::string between;    // printed after "Updating game archive..."
  };
  const std::string good = zstdPatchOf(installed_, next_);
  const std::string otherNext = zstdPatchOf(installed_, changed(next_, "OTHER"));
  const std::string unchecked = zstdPatchOf(installed_, next_, {"--no-check"});
  const std::string patchURL = server().url(std::string(patchPath));
  const std::string before = std::string(downloaded) + std::string(applying);
  std::string tampered = good;
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x55);
  // The frame's last four bytes are its checksum.
  std::string otherChecksum = good;
  otherChecksum.back() = static_cast<char>(otherChecksum.back() ^ 0x01);
  const std::vector<Case> cases = {
      {"the patch is missing", installed_, reply(404), "", "Patch not usable (download failed: 404 Not Found)"},
      {"the patch differs from its pin", installed_, reply(200, tampered), sha256Of(good),
       std::string(downloaded) + "Patch not usable (download failed: sha256 of \"" + patchURL +
           "\" does not match the manifest)"},
      {"not a zstd frame", installed_, reply(200, "not a patch at all"), "",
       before + "Patch not usable (" + std::string(notAFrameCause) + ")"},
      {"a frame without its checksum", installed_, reply(200, unchecked), "",
       before + "Patch not usable (" + std::string(noChecksumCause) + ")"},
      {"a patch cut short", installed_, reply(200, good.substr(0, good.size() - 9)), "",
       before + "Patch not usable (truncated patch)"},
      {"a frame whose checksum differs", installed_, reply(200, otherChecksum), "",
       before + "Patch not usable (checksum mismatch)"},
      {"the result differs from the game's pin", installed_, reply(200, otherNext), "",
       before + "Patch not usable (" + std::string(resultPinCause) + ")"},
      // Bytes the patch copies from the installed archive are not what
      // they were: the result is wrong, which its checksum shows.
      {"the player changed the installed archive", changed(installed_, "MODDED", 30000), reply(200, good), "",
       before + "Patch not usable (checksum mismatch)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    useHome(home);
    installVersion1(c.installed);
    installedBefore_ = c.installed;
    server().route(std::string(patchPath), c.served);
    const int patchesBefore = requestsFor(patchPath);
    const int fullBefore = requestsFor(fullPath);
    publishGame(patchLine(c.pin));

    const LauncherExit exit = run();
    EXPECT_EQ(printable(withoutIntermediateProgress(exit.output)),
              printable(gameRun(c.between + std::string(fallback) + std::string(downloaded))));
    EXPECT_EQ(exit.status, 0) << exit.errors;
    EXPECT_EQ(requestsFor(patchPath), patchesBefore + 1);
    EXPECT_EQ(requestsFor(fullPath), fullBefore + 1);
    expectUpdated();
  }
}

// A patch download that breaks off after its progress line has begun ends
// that line before it says the patch is not usable.
TEST_F(PatchE2eTest, AProgressLineLeftOpenIsEndedFirst) {
  installVersion1(installed_);
  const std::string patch = zstdPatchOf(installed_, next_);
  const std::string half = patch.substr(0, patch.size() / 2);
  // The rest of the half comes 300 ms after the launcher has written the
  // first bytes, so more than 200 ms after its progress clock started and a
  // percentage is due however slowly the machine runs; then the connection
  // ends short of the length.
  const std::string written = inSupport("Virelune.app/Contents/Game/Game.rgssad.patch");
  server().route(std::string(patchPath),
                 Reply{sendBytes(responseHead(200, {{"Content-Length", std::to_string(patch.size())}})),
                       sendBytes(half.substr(0, 10)), awaitUntil([written] {
                         struct stat info;
                         return ::stat(written.c_str(), &info) == 0 && info.st_size >= 10;
                       }),
                       pauseFor(std::chrono::milliseconds(300)), sendBytes(half.substr(10)), hangUp()});
  publishGame(patchLine(""));

  const LauncherExit exit = run();
  // Which percentage is shown last depends on how the bytes were split on
  // the way; that one is shown, and its line is ended, does not.
  const std::string output = withoutIntermediateProgress(exit.output);
  const std::string head = std::string(banner) + "Updating game archive...\n\rDownloading... ";
  const std::string tail =
      "%\nPatch not usable (unexpected EOF)" + std::string(fallback) + std::string(downloaded) + "Launching game...\n";
  ASSERT_TRUE(output.starts_with(head) && output.ends_with(tail)) << printable(output);
  const std::string percent = output.substr(head.size(), output.size() - head.size() - tail.size());
  EXPECT_FALSE(percent.empty());
  EXPECT_EQ(percent.find_first_not_of("0123456789"), std::string::npos) << printable(output);
  EXPECT_EQ(exit.status, 0) << exit.errors;
  expectUpdated();
}

// No patch is used where none fits: a from version other than the recorded
// one, a patch to another version than the game line's, or, in a launcher
// with keys, a patch line without a pin. The whole archive comes as without
// patch lines, and the patch is never asked for.
TEST_F(PatchE2eTest, APatchThatDoesNotFitIsNeverFetched) {
  struct Case {
    std::string name;
    std::string lines;
    bool signedLauncher;
  };
  const std::string patch = zstdPatchOf(installed_, next_);
  const std::vector<Case> cases = {
      {"from another version", patchLine(sha256Of(patch), "0.9"), false},
      {"to another version", patchLine(sha256Of(patch), "1.0", "2.1"), false},
      {"unpinned in a signed feed", patchLine(""), true},
  };
  FeedSigner signer(VIRELUNE_E2E_FEED_SECRET_KEY);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    useHome(home);
    installVersion1(installed_);
    publish(std::string(patchPath), patch);
    publishGame(c.lines);
    if (c.signedLauncher) {
      // The rest of the signed feed pinned as it must be.
      const std::string text =
          "game|2.0|" + server().url(std::string(fullPath)) + "|sha256:" + sha256Of(next_) + "\n" + c.lines;
      publishManifest(text);
      publish(std::string(manifestPath) + ".minisig",
              signer.sign(text, {false, "timestamp:1000\tfile:patchmanifest.txt"}));
    }
    const int fullBefore = requestsFor(fullPath);
    const LauncherExit exit = run(c.signedLauncher);
    EXPECT_EQ(printable(withoutIntermediateProgress(exit.output)), printable(gameRun(downloaded)));
    EXPECT_EQ(exit.status, 0) << exit.errors;
    EXPECT_EQ(requestsFor(patchPath), 0);
    EXPECT_EQ(requestsFor(fullPath), fullBefore + 1);
    expectUpdated();
  }
}

// A launcher killed while the patch downloads leaves the record as it was;
// the next start applies the patch and ends where an uncut run ends.
TEST_F(PatchE2eTest, AKilledPatchUpdateConvergesOnTheNextStart) {
  installVersion1(installed_);
  const std::string patch = zstdPatchOf(installed_, next_);
  auto released = std::make_shared<std::atomic<bool>>(false);
  ScopeGuard release([&] { *released = true; });
  server().route(std::string(patchPath),
                 Reply{sendBytes(responseHead(200, {{"Content-Length", std::to_string(patch.size())}})),
                       sendBytes(patch.substr(0, patch.size() / 2)),
                       awaitUntil([released] { return released->load(); }), sendBytes(patch.substr(patch.size() / 2))});
  publishGame(patchLine(sha256Of(patch)));

  const std::unique_ptr<RunningProgram> killed = startLauncher();
  ASSERT_TRUE(waitUntil([&] { return virelune::exists(inSupport("Virelune.app/Contents/Game/Game.rgssad.patch")); }));
  killed->kill();
  *released = true;
  EXPECT_EQ(readFile(inSupport("versions.txt")), record("1.0", "1.0", "1.0"));

  publish(std::string(patchPath), patch);
  const LauncherExit next = run();
  EXPECT_EQ(printable(withoutIntermediateProgress(next.output)),
            printable(gameRun(std::string(downloaded) + std::string(applying))));
  EXPECT_EQ(next.status, 0) << next.errors;
  EXPECT_EQ(requestsFor(fullPath), 0);
  expectUpdated();
}

}  // namespace
}  // namespace virelune::testing
