// Each updater with a pinned download: a file that does not match its pin is
// deleted, and nothing installed is touched (nothing unpacked, moved, renamed
// or backed up); a matching one is installed as usual.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "launcher/install_layout.h"
#include "support/file_tree.h"
#include "support/sha256_of.h"
#include "support/updater_fixture.h"
#include "updaters/audio_update.h"
#include "updaters/game_update.h"
#include "updaters/setup_update.h"

namespace virelune {
namespace {

using testing::listTree;
using testing::makeTree;
using testing::readFile;
using testing::reply;
using testing::sha256Of;

using PinnedUpdateTest = testing::UpdaterTest;

TEST_F(PinnedUpdateTest, MismatchLeavesNothingBehindAndTheInstallationAsItWas) {
  // An installed game, with backups of every kind, below the support root.
  const std::vector<std::string> installed = {
      "Backup/Virelune.app/Contents/Info.plist=b0",      "Virelune.app/Contents/Info.plist=s1",
      "Virelune.app/Contents/MacOS/Virelune=p1",         "Virelune.app/Contents/Backup/Audio/x.ogg=a0",
      "Virelune.app/Contents/Backup/Game.rgssad.bak=g0", "Virelune.app/Contents/Game/Audio/x.ogg=a1",
      "Virelune.app/Contents/Game/Game.rgssad=g1",
  };
  using Update =
      std::function<Result<void>(const std::string& supportRoot, const std::string& url, std::string_view pin)>;
  struct Case {
    std::string name;
    std::string served;  // the file at the URL
    Update update;
    std::string installedFile;  // a file the update replaces on success, and what it then holds
    std::string installedAfter;
  };
  const std::vector<Case> cases = {
      {"setup", zipBytes({{"Virelune.app/Contents/Info.plist", "s2"}, {"Virelune.app/Contents/MacOS/Virelune", "p2"}}),
       [](const std::string& root, const std::string& url, std::string_view pin) {
         return updateSetup(layoutAt(root).setup, url, pin);
       },
       "Virelune.app/Contents/Info.plist", "s2"},
      {"audio", zipBytes({{"Audio/x.ogg", "a2"}}),
       [](const std::string& root, const std::string& url, std::string_view pin) {
         return updateAudio(layoutAt(root).audio, url, pin);
       },
       "Virelune.app/Contents/Game/Audio/x.ogg", "a2"},
      {"game", "g2",
       [](const std::string& root, const std::string& url, std::string_view pin) {
         return updateGame(layoutAt(root).game, url, pin);
       },
       "Virelune.app/Contents/Game/Game.rgssad", "g2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tampered = c.served;
    tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x20);
    const std::string pin = sha256Of(c.served);

    testing::TempDir home;
    const std::string root = home / "Virelune";
    makeTree(root, installed);
    const std::string before = listTree(root);
    const std::string url = serve(reply(200, tampered));
    const Result<void> mismatched = quietly([&] { return c.update(root, url, pin); });
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error().message, "download failed: sha256 of \"" + url + "\" does not match the manifest");
    // Nothing changed: the mismatched download is gone too.
    EXPECT_EQ(listTree(root), before);

    // The published file itself is installed.
    const Result<void> matched = quietly([&] { return c.update(root, serve(reply(200, c.served)), pin); });
    ASSERT_TRUE(matched) << matched.error().message;
    EXPECT_EQ(readFile(root + "/" + c.installedFile), c.installedAfter);
  }
}

}  // namespace
}  // namespace virelune
