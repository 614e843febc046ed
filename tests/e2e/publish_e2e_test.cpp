// The release tool as a publisher runs it, and its trees as players get
// them: version 1 and version 2 made by the built tool and signed with the
// test launcher's throwaway key, served from the loopback patch server and
// installed by the built launcher, the second through the patch the tool
// made. What is installed is the release folder, entry for entry.

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "base/paths.h"
#include "e2e/launcher_fixture.h"
#include "support/feed_signer.h"
#include "support/release_folder.h"
#include "support/temp_dir.h"

namespace virelune::testing {
namespace {

const std::string secretKey = VIRELUNE_E2E_FEED_SECRET_KEY;
const std::string publicKey = parentPath(VIRELUNE_E2E_FEED_SECRET_KEY) + "/minisign.pub";

class PublishE2eTest : public LauncherTest {
 protected:
  std::string base() { return server().url("/vesk/"); }

  // The built tool with `args`, minisign on its PATH.
  LauncherExit publishTool(const std::vector<std::string>& args) {
    return startProgram(VIRELUNE_E2E_PUBLISH, args, envWith("PATH", parentPath(VIRELUNE_MINISIGN)))->finish();
  }
  LauncherExit feedCheck(const std::vector<std::string>& args) {
    return startProgram(VIRELUNE_E2E_FEED_CHECK, args, standardEnv())->finish();
  }

  // Uploads the tree: every file at its path below the base URL.
  void serve(const std::string& out) {
    for (const auto& [path, description] : listRelease(out)) {
      if (description != "dir") publish("/vesk/" + path, readFile(out + "/" + path));
    }
  }

  // The installed bundle, game root and data archive are the release's
  // bundle, audio folder and archive.
  void expectInstalled(const std::string& bundleRelease, const std::string& audioRelease, const std::string& game) {
    TreeListing bundle = listRelease(bundlePath());
    std::erase_if(bundle, [](const auto& entry) {
      return entry.first.starts_with("Contents/Game/") || entry.first.starts_with("Contents/Backup/");
    });
    EXPECT_EQ(bundle, listRelease(bundleRelease + "/Virelune.app"));
    EXPECT_EQ(listRelease(bundlePath() + "/Contents/Game/Audio"), listRelease(audioRelease + "/Audio"));
    EXPECT_EQ(readFile(bundlePath() + "/Contents/Game/Game.rgssad"), game);
  }

  LauncherExit runSigned() {
    lastRun_ = startProgram(VIRELUNE_E2E_SIGNED_LAUNCHER, {}, standardEnv());
    return lastRun_->finish();
  }
};

TEST_F(PublishE2eTest, PublishedReleasesInstallAndUpgradeThroughThePatch) {
  const std::string r1 = tmp_ / "r1", r2 = tmp_ / "r2", v1 = tmp_ / "v1", v2 = tmp_ / "v2";
  const std::string game1 = sampleArchive(1), game2 = editedArchive(sampleArchive(1));
  writeRelease(r1, "1", game1);
  const LauncherExit first = publishTool({"--release", r1, "--base-url", base(), "--out", v1, "--setup-version", "1.0",
                                          "--audio-version", "1.0", "--game-version", "1.0", "--sign", secretKey});
  ASSERT_EQ(first.status, 0) << first.output << first.errors;
  serve(v1);
  const std::time_t signedAt = std::time(nullptr);

  LauncherExit installed = runSigned();
  ASSERT_EQ(installed.status, 0) << installed.output << installed.errors;
  expectInstalled(r1, r1, game1);
  EXPECT_EQ(readFile(inSupport("versions.txt")), record("1.0", "1.0", "1.0"));

  // Version 2: a new audio pack and data archive, the bundle carried over.
  // Its signature must be newer than the one the launcher accepted.
  writeRelease(r2, "2", game2);
  ASSERT_TRUE(removeTree(r2 + "/Virelune.app"));
  ASSERT_TRUE(waitUntil([&] { return std::time(nullptr) > signedAt; }));
  const LauncherExit second =
      publishTool({"--release", r2, "--base-url", base(), "--out", v2, "--audio-version", "2.0", "--game-version",
                   "2.0", "--previous", v1, "--sign", secretKey, "--check", "--public-key", publicKey});
  ASSERT_EQ(second.status, 0) << second.output << second.errors;
  EXPECT_NE(second.output.find("signature: verified"), std::string::npos) << second.output;
  serve(v2);

  const LauncherExit upgraded = runSigned();
  ASSERT_EQ(upgraded.status, 0) << upgraded.output << upgraded.errors;
  EXPECT_NE(upgraded.output.find("Applying patch...\n"), std::string::npos) << upgraded.output;
  EXPECT_EQ(requestsFor("/vesk/game/Game-1.0-to-2.0.rgssad.zst"), 1);
  EXPECT_EQ(requestsFor("/vesk/game/Game-2.0.rgssad"), 0);
  EXPECT_EQ(requestsFor("/vesk/setup/Virelune-1.0.zip"), 1) << "the bundle is carried over, not fetched again";
  expectInstalled(r1, r2, game2);
  EXPECT_EQ(readFile(inSupport("versions.txt")), record("1.0", "2.0", "2.0"));
}

// The exit statuses: 2 with one line for a refusal, 1 when the check
// fails (here: the signature checked with another key), 0 otherwise; and
// the feed check reads the same tree with --local.
TEST_F(PublishE2eTest, ExitStatusesAndTheFeedCheckOnTheFolder) {
  const std::string r1 = tmp_ / "r1", v1 = tmp_ / "v1";
  writeRelease(r1, "1", sampleArchive(1));
  const std::vector<std::string> release = {"--release",       r1,    "--base-url",      base(),
                                            "--setup-version", "1.0", "--audio-version", "1.0",
                                            "--game-version",  "1.0"};
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = release;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };

  const LauncherExit refused = publishTool(with({"--out", v1, "--setup-version", "1/0"}));
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.errors, "virelune-publish: --setup-version: version \"1/0\" holds a /\n");
  EXPECT_FALSE(virelune::exists(v1));
  const LauncherExit usage = publishTool({"--release", r1});
  EXPECT_EQ(usage.status, 2);
  EXPECT_TRUE(usage.errors.starts_with("virelune-publish: --release, --base-url and --out are needed\nusage:"));

  const TempDir otherKey;
  const std::string otherPublic = otherKey / "other.pub";
  runMinisign({"-G", "-W", "-p", otherPublic, "-s", otherKey / "other.key"}, otherKey / "keygen.log");
  const LauncherExit mismatch =
      publishTool(with({"--out", tmp_ / "v-other", "--sign", secretKey, "--check", "--public-key", otherPublic}));
  EXPECT_EQ(mismatch.status, 1) << mismatch.output << mismatch.errors;
  EXPECT_NE(mismatch.output.find("manifest signature: unknown key id"), std::string::npos) << mismatch.output;

  const LauncherExit good = publishTool(with({"--out", v1, "--sign", secretKey}));
  ASSERT_EQ(good.status, 0) << good.errors;
  const LauncherExit checked = feedCheck({"--public-key-file", publicKey, "--local", v1, base()});
  EXPECT_EQ(checked.status, 0) << checked.output;
  EXPECT_NE(checked.output.find("signature: verified"), std::string::npos) << checked.output;
  EXPECT_EQ(requestsFor(std::string(manifestPath)), 0) << "nothing is fetched";

  std::string game = readFile(v1 + "/game/Game-1.0.rgssad");
  game[10] = static_cast<char>(game[10] ^ 1);
  writeFile(v1 + "/game/Game-1.0.rgssad", game);
  const LauncherExit damaged = feedCheck({"--public-key-file", publicKey, "--local", v1, base()});
  EXPECT_EQ(damaged.status, 1) << damaged.output;
}

}  // namespace
}  // namespace virelune::testing
