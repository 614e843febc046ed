// The built feed check, run as a child process against the loopback patch
// server: its exit status, what goes to standard output and to standard
// error, its JSON document, its temporary folder, and a player's
// installation it must leave alone.

#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/file_system.h"
#include "base/paths.h"
#include "e2e/launcher_fixture.h"
#include "support/printable.h"

namespace virelune::testing {
namespace {

class FeedCheckRunTest : public LauncherTest {
 protected:
  FeedCheckRunTest() {
    if (!makeDirs(scratch_, 0755)) ADD_FAILURE() << "cannot create " << scratch_;
  }

  // The player's environment, with the temporary folder pointed at one the
  // test watches.
  std::vector<std::string> env() const {
    std::vector<std::string> env = standardEnv();
    env.push_back("TMPDIR=" + scratch_);
    return env;
  }

  std::unique_ptr<RunningProgram> start(const std::vector<std::string>& args) {
    return startProgram(VIRELUNE_E2E_FEED_CHECK, args, env());
  }
  LauncherExit check(const std::vector<std::string>& args) { return start(args)->finish(); }

  // A feed whose three components a launcher installs as meant.
  void publishGoodFeed() {
    publishManifest("setup_mac|2.0|" + publishZip("/setup.zip", bundleItems("new")) + "\n" +  //
                    "audio|2.0|" + publishZip("/audio.zip", audioItems("new")) + "\n" +       //
                    "game|2|" + publish("/Game.rgssad", gameData("new")) + "\n");
  }

  // Whether the check's temporary folder holds the file unpacked from a
  // setup archive as `relative`.
  bool unpackedInScratch(std::string_view relative) const {
    const auto made = listDir(scratch_);
    return made && made->size() == 1 &&
           exists(joinPath({scratch_, made->front().name, "setup/_setup_unpack", relative}));
  }

  const std::string scratch_ = tmp_ / "scratch";
};

// A setup archive with a bundle, `small` one-byte files in its
// "Contents/Resources/small", then `large` files "Contents/Resources/packN.bin"
// of `size` zero bytes: about a thousandth of that to serve, all of it to
// write.
std::string largeSetupArchive(int small, int large, std::size_t size) {
  const std::string zeros(size, '\0');
  const std::string deflated = deflateRaw(zeros);
  const std::uint32_t crc = crc32Of(zeros);
  std::vector<ForgedEntry> entries = {
      {.name = "Virelune.app/Contents/Info.plist", .data = "<plist/>"},
      {.name = "Virelune.app/Contents/MacOS/Virelune", .data = "#!/bin/sh\n",
       .externalAttributes = unixAttributes(0100755)},
  };
  for (int i = 0; i < small; ++i) {
    entries.push_back({.name = "Virelune.app/Contents/Resources/small/" + std::to_string(i), .data = "s"});
  }
  for (int i = 0; i < large; ++i) {
    entries.push_back({.name = "Virelune.app/Contents/Resources/pack" + std::to_string(i) + ".bin",
                       .crc = crc,
                       .size = static_cast<std::uint32_t>(size),
                       .rawData = deflated});
  }
  return forgeZip(entries);
}

// With no argument the check fetches the manifest the build's launcher
// fetches; a player's installation in HOME stays exactly as it was.
TEST_F(FeedCheckRunTest, GoodFeedAtTheBuiltInURL) {
  installGame("old");
  const Tree before = tree();
  publishGoodFeed();

  const LauncherExit ran = check({});
  EXPECT_EQ(ran.status, 0) << printable(ran.output);
  EXPECT_EQ(ran.errors, "");
  EXPECT_TRUE(ran.output.starts_with("Checking the manifest...\nChecking setup 2.0...\n")) << printable(ran.output);
  EXPECT_NE(ran.output.find("  setup  line 1 (setup_mac): version \"2.0\", URL \"" + server().url("/setup.zip") +
                            "\"\n"),
            std::string::npos)
      << printable(ran.output);
  EXPECT_TRUE(ran.output.ends_with("Summary: OK (0 failed, 0 with warnings, 4 OK)\n")) << printable(ran.output);
  EXPECT_EQ(show(tree()), show(before));
  EXPECT_EQ(show(listTree(scratch_)), "");
}

// --json: the document alone on standard output, parseable whatever the
// findings; the progress on standard error; status 1 for a failure.
TEST_F(FeedCheckRunTest, JsonDocumentOnStandardOutputProgressOnStandardError) {
  publishManifest("setup|1|" + publishZip("/setup.zip", bundleItems("new")) + "\n" +
                  "audio|\xFF|" + server().url("/missing.zip") + "\n" +
                  "\xEF\xBB\xBFgame|\xFF|" + server().url("/Game.rgssad") + "\n");

  const LauncherExit ran = check({"--json", server().url(std::string(manifestPath))});
  EXPECT_EQ(ran.status, 1);
  nlohmann::json document;
  ASSERT_NO_THROW(document = nlohmann::json::parse(ran.output)) << printable(ran.output);
  EXPECT_EQ(document["verdict"], "FAIL");
  EXPECT_EQ(document["manifest"]["setupPair"], "setup");
  EXPECT_EQ(document["manifest"]["findings"][0]["line"], 3);
  // Texts from the feed are kept as they came; only the text report escapes.
  EXPECT_EQ(document["manifest"]["findings"][0]["message"],
            "ignored: unknown type \"\xEF\xBB\xBFgame\" (a byte-order mark is not white space)");
  ASSERT_EQ(document["components"].size(), 3u);
  EXPECT_EQ(document["components"][0]["verdict"], "OK");
  EXPECT_EQ(document["components"][0]["bundle"], "Virelune.app");
  EXPECT_EQ(document["components"][1]["findings"][0]["message"], "download failed: 404 Not Found");
  // A version that is not UTF-8 stays a valid document: U+FFFD in its place.
  EXPECT_EQ(document["components"][1]["version"], "\xEF\xBF\xBD");
  EXPECT_EQ(document["components"][2]["offered"], false);
  EXPECT_EQ(document["counts"]["fail"], 1);
  EXPECT_EQ(ran.output.find("Downloading"), std::string::npos);
  EXPECT_NE(ran.errors.find("Checking setup 1...\n\rDownloading... 100%\nChecking audio \\xFF...\n"),
            std::string::npos)
      << printable(ran.errors);
  EXPECT_EQ(show(listTree(scratch_)), "");
}

TEST_F(FeedCheckRunTest, UsageErrorsEndWithStatus2) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"-j"}, {"https://a/m.txt", "https://b/m.txt"}, {"--json", "--", "a", "b"}};
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args.front());
    const LauncherExit ran = check(args);
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.output, "");
    EXPECT_NE(ran.errors.find("usage: virelune-feed-check [--json] [MANIFEST_URL]\n"), std::string::npos)
        << ran.errors;
  }
  EXPECT_EQ(server().requestCount(manifestPath), 0);

  const LauncherExit help = check({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.output.starts_with("usage: virelune-feed-check")) << help.output;
  EXPECT_EQ(show(listTree(scratch_)), "");
}

// Ctrl-C while a download waits for a server that has stopped sending: the
// check ends within a few seconds, removes its temporary folder with the
// partial download in it, and reports the interruption as a failure.
TEST_F(FeedCheckRunTest, CtrlCDuringAStalledDownloadRemovesTheTemporaryFolder) {
  publishManifest("setup|1|" + publishZip("/setup.zip", bundleItems("new")) + "\n" +
                  "game|1|" + server().url("/Game.rgssad") + "\n");
  server().route("/Game.rgssad", Reply{sendBytes(responseHead(200, {{"Content-Length", "100000"}}) + "RGSSAD"),
                                       pauseFor(std::chrono::minutes(5))});

  const auto running = start({server().url(std::string(manifestPath))});
  // The partial download on disk shows that the body has begun.
  ASSERT_TRUE(waitUntil([&] {
    bool found = false;
    walkTree(scratch_, [&](const WalkEntry& entry) {
      found = found || (baseName(entry.path) == "Game.rgssad.new" && entry.type == EntryType::regular);
      return WalkStep::proceed;
    });
    return found;
  })) << printable(running->output());
  running->signal(SIGINT);
  const LauncherExit ran = running->finish(std::chrono::seconds(30));
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.output.find("    FAIL interrupted\n"), std::string::npos) << printable(ran.output);
  EXPECT_TRUE(ran.output.ends_with("Summary: FAIL, interrupted before the check ended (1 failed, 1 with warnings, "
                                   "2 OK)\n"))
      << printable(ran.output);
  EXPECT_EQ(show(listTree(scratch_)), "");
}

// Whatever stop signal comes, and however often, while a large setup archive
// is being unpacked: the check ends within seconds, reports the setup as
// interrupted and removes its temporary folder with everything unpacked in
// it before the process ends.
TEST_F(FeedCheckRunTest, StopSignalsDuringALargeUnpackRemoveTheTemporaryFolder) {
  // 1 GiB to unpack, far longer than the check takes to notice a signal,
  // after thousands of small files, whose removal takes long enough that a
  // second signal 20 ms after the first finds the check still cleaning up.
  publishManifest("setup|1|" + publish("/setup.zip", largeSetupArchive(5000, 128, 8 * 1024 * 1024)) + "\n");
  struct Case {
    std::string name;
    std::vector<int> signals;
  };
  const Case cases[] = {
      {"SIGTERM", {SIGTERM}},
      {"Ctrl-C twice", {SIGINT, SIGINT}},
      {"SIGHUP (the terminal closed)", {SIGHUP}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto running = start({});
    ASSERT_TRUE(waitUntil([&] { return unpackedInScratch("Virelune.app/Contents/Resources/pack0.bin"); }))
        << printable(running->output());
    for (std::size_t i = 0; i < c.signals.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      running->signal(c.signals[i]);
    }
    const LauncherExit ran = running->finish(std::chrono::seconds(30));
    EXPECT_EQ(ran.status, 1) << printable(ran.errors);
    EXPECT_NE(ran.output.find("\n  setup    FAIL "), std::string::npos) << printable(ran.output);
    EXPECT_NE(ran.output.find("\n    FAIL interrupted\n"), std::string::npos) << printable(ran.output);
    EXPECT_TRUE(ran.output.ends_with("Summary: FAIL, interrupted before the check ended (1 failed, 2 with warnings, "
                                     "1 OK)\n"))
        << printable(ran.output);
    EXPECT_EQ(show(listTree(scratch_)), "");
  }
}

// Entry names come from the archive. The text report escapes them like every
// other text from the feed, so no byte of theirs acts on the publisher's
// terminal.
TEST_F(FeedCheckRunTest, EntryNamesWithEscapeSequencesShowEscapedInTheTextReport) {
  const std::string setup = forgeZip({
      {.name = "Virelune.app/Contents/Info.plist", .data = "<plist/>"},
      {.name = "Virelune.app/Contents/MacOS/Virelune", .data = "#!/bin/sh\n",
       .externalAttributes = unixAttributes(0100755)},
      {.name = "Virelune.app/Contents/\x1b[2J\x1b[1;1HCurrent", .data = "A",
       .externalAttributes = unixAttributes(0120755)},
  });
  const std::string audio = forgeZip({{.name = "Audio/../../\x1b]0;owned\x07", .data = "x"}});
  publishManifest("setup|1|" + publish("/setup.zip", setup) + "\n" +  //
                  "audio|1|" + publish("/audio.zip", audio) + "\n");

  const LauncherExit ran = check({});
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.output.find("\n    WARN link entries, which the launcher writes as text files holding the link's "
                            "target: Contents/\\x1B[2J\\x1B[1;1HCurrent\n"),
            std::string::npos)
      << printable(ran.output);
  EXPECT_NE(ran.output.find("\n    FAIL zip contains invalid path: Audio/../../\\x1B]0;owned\\x07\n"),
            std::string::npos)
      << printable(ran.output);
  EXPECT_EQ(ran.output.find_first_of("\x1b\x07"), std::string::npos) << printable(ran.output);
  EXPECT_EQ(show(listTree(scratch_)), "");
}

}  // namespace
}  // namespace virelune::testing
