// The built feed check, run as a child process against the loopback patch
// server: its exit status, what goes to standard output and to standard
// error, its JSON document, its temporary folder, and a player's
// installation it must leave alone.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "base/paths.h"
#include "e2e/launcher_fixture.h"
#include "support/code_seal.h"
#include "support/feed_signer.h"
#include "support/printable.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/zip_index_text.h"
#include "transfer/sha256.h"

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

  // The bundle of bundleItems(tag), signed: its seal lists its one resource.
  static std::string signedBundleZip(std::string_view tag) {
    std::vector<ZipItem> items = bundleItems(tag);
    items.push_back({"Virelune.app/Contents/Resources/readme.txt", "readme"});
    items.push_back(
        {"Virelune.app/Contents/_CodeSignature/CodeResources", sealOfFiles({{"Resources/readme.txt", "readme"}})});
    return zipOf(items);
  }

  // A feed whose three components a launcher installs as meant, each
  // pinned, the archives with their indexes; returns the manifest's text.
  std::string publishGoodFeed() {
    const std::string text = "setup_mac|2.0|" + publishIndexed("/setup.zip", signedBundleZip("new")) + "\n" +
                             "audio|2.0|" + publishIndexed("/audio.zip", zipOf(audioItems("new"))) + "\n" + "game|2|" +
                             publishPinned("/Game.rgssad", gameData("new")) + "\n";
    publishManifest(text);
    return text;
  }

  // The URL of `body`, published at `path`, its pin and its length.
  std::string publishPinned(const std::string& path, const std::string& body) {
    Sha256 hash;
    hash.update(body);
    return publish(path, body) + "|sha256:" + toHex(hash.finish()) + "|size:" + std::to_string(body.size());
  }

  // publishPinned for an archive, with its index beside it (at
  // "<path>.index") and pinned after its length.
  std::string publishIndexed(const std::string& path, const std::string& zip) {
    const std::string index = zipIndexText(zip);
    publish(path + ".index", index);
    Sha256 hash;
    hash.update(index);
    return publishPinned(path, zip) + "|index:" + toHex(hash.finish());
  }

  // Whether the check's temporary folder holds the file unpacked from a
  // setup archive as `relative`.
  bool unpackedInScratch(std::string_view relative) const {
    const auto made = listDir(scratch_);
    return made && made->size() == 1 &&
           exists(joinPath({scratch_, made->front().name, "setup/_setup_unpack", relative}));
  }

  // A check that a signal stopped on one item of a feed without audio: status
  // 1, "FAIL interrupted" under that item, a summary that says so, and
  // nothing left in the temporary folder.
  void expectInterrupted(const LauncherExit& ran) const {
    EXPECT_EQ(ran.status, 1) << printable(ran.errors);
    EXPECT_NE(ran.output.find("\n    FAIL interrupted\n"), std::string::npos) << printable(ran.output);
    EXPECT_TRUE(
        ran.output.ends_with("Summary: FAIL, interrupted before the check ended (1 failed, 2 with warnings, "
                             "1 OK)\n"))
        << printable(ran.output);
    EXPECT_EQ(show(listTree(scratch_)), "");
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
      {.name = "Virelune.app/Contents/MacOS/Virelune",
       .data = "#!/bin/sh\n",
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
  EXPECT_NE(
      ran.output.find("  setup  line 1 (setup_mac): version \"2.0\", URL \"" + server().url("/setup.zip") + "\"\n"),
      std::string::npos)
      << printable(ran.output);
  EXPECT_TRUE(ran.output.ends_with("Summary: OK (0 failed, 0 with warnings, 4 OK)\n")) << printable(ran.output);
  EXPECT_EQ(show(tree()), show(before));
  EXPECT_EQ(show(listTree(scratch_)), "");
}

// A signed bundle with a framework, packed as a publisher packs it
// (zip -r -y): the built check verifies its seal and counts its links and
// programs in the text report.
TEST_F(FeedCheckRunTest, ARealSignedBundleVerifies) {
  const TempDir source;
  makeSignedBundle(source / "Virelune.app");
  const TempDir packed;
  runTool("/bin/sh",
          {"-c", "cd '" + source.path() + "' && zip -q -r -y '" + packed.path() + "/setup.zip' Virelune.app"},
          packed / "zip.log");
  const std::string setupZip = readFile(packed / "setup.zip");
  publishManifest("setup_mac|2.0|" + publishIndexed("/setup.zip", setupZip) + "\n" + "audio|2.0|" +
                  publishPinned("/audio.zip", zipOf(audioItems("new"))) + "\n" + "game|2|" +
                  publishPinned("/Game.rgssad", gameData("new")) + "\n");

  const LauncherExit ran = check({});
  EXPECT_EQ(ran.status, 0) << printable(ran.output);
  // The index of every entry the archiver wrote, folders and links
  // included, matches; the audio line, pinned without one, is told it
  // takes every update whole.
  const std::string indexText = zipIndexText(setupZip);
  const auto lines = std::count(indexText.begin(), indexText.end(), '\n') - 1;
  EXPECT_NE(indexText.find("\nD\tVirelune.app/Contents/\n"), std::string::npos) << indexText;
  EXPECT_NE(ran.output.find("   bundle at Virelune.app\n    note seal of 10 resources verified\n"
                            "    entries: 5 links, 5 programs, 0 AppleDouble companions\n"
                            "    pin OK sha256 matches\n"
                            "    index OK index of " +
                            std::to_string(lines) + " entries matches the archive\n"),
            std::string::npos)
      << printable(ran.output);
  EXPECT_NE(ran.output.find("    pin OK sha256 matches\n    index WARN no index: pin; updates take the whole archive\n"
                            "  game"),
            std::string::npos)
      << printable(ran.output);
  EXPECT_TRUE(ran.output.ends_with("Summary: WARN (0 failed, 1 with warnings, 3 OK)\n")) << printable(ran.output);
}

// --json: the document alone on standard output, parseable whatever the
// findings; the progress on standard error; status 1 for a failure.
TEST_F(FeedCheckRunTest, JsonDocumentOnStandardOutputProgressOnStandardError) {
  publishManifest("setup|1|" + publishZip("/setup.zip", bundleItems("new")) + "\n" + "audio|\xFF|" +
                  server().url("/missing.zip") + "\n" + "\xEF\xBB\xBFgame|\xFF|" + server().url("/Game.rgssad") + "\n");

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
  // Unpinned in an unsigned feed: a warning, not a failure.
  EXPECT_EQ(document["components"][0]["verdict"], "WARN");
  EXPECT_EQ(document["components"][0]["pinCheck"]["verdict"], "WARN");
  EXPECT_EQ(document["components"][0]["bundle"], "Virelune.app");
  EXPECT_EQ(document["components"][1]["findings"][0]["message"], "download failed: 404 Not Found");
  // A version that is not UTF-8 stays a valid document: U+FFFD in its place.
  EXPECT_EQ(document["components"][1]["version"], "\xEF\xBF\xBD");
  EXPECT_EQ(document["components"][2]["offered"], false);
  EXPECT_EQ(document["counts"]["fail"], 1);
  EXPECT_EQ(ran.output.find("Downloading"), std::string::npos);
  EXPECT_NE(ran.errors.find("Checking setup 1...\n\rDownloading... 100%\nChecking audio \\xFF...\n"), std::string::npos)
      << printable(ran.errors);
  EXPECT_EQ(show(listTree(scratch_)), "");
}

TEST_F(FeedCheckRunTest, UsageErrorsEndWithStatus2) {
  const std::string notAKeyFile = tmp_ / "one-line.pub";
  writeFile(notAKeyFile, "untrusted comment: a key lost its second line\n");
  const std::string goodKey = FeedSigner().publicKeyLine();
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the line before the usage
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"-j"}, "unknown option -j"},
      {{"https://a/m.txt", "https://b/m.txt"}, "more than one manifest URL"},
      {{"--json", "--", "a", "b"}, "more than one manifest URL"},
      {{"--public-key"}, "--public-key needs a value"},
      {{"--public-key", goodKey, "--public-key-file"}, "--public-key-file needs a value"},
      {{"--reference"}, "--reference needs a value"},
      {{"--local", "dir"}, "--local needs a folder and a base URL"},
      {{"--public-key", "RWQnot-base64"}, "--public-key: invalid public key: "},
      {{"--public-key", goodKey, "--public-key", goodKey.substr(1)}, "--public-key: invalid public key: "},
      {{"--public-key-file", tmp_ / "absent.pub"}, "--public-key-file: "},
      {{"--public-key-file", notAKeyFile}, "--public-key-file: " + notAKeyFile + ": no second line"},
      {{"--public-key-file", scratch_}, "--public-key-file: "},  // a folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const LauncherExit ran = check(c.args);
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.output, "");
    EXPECT_TRUE(ran.errors.starts_with("virelune-feed-check: " + c.error)) << ran.errors;
    EXPECT_NE(ran.errors.find("\nusage: virelune-feed-check [--json] [--public-key KEY | --public-key-file FILE]... "
                              "[--reference FILE]\n                           [--local DIR BASE_URL] [MANIFEST_URL]\n"),
              std::string::npos)
        << ran.errors;
  }
  EXPECT_EQ(server().requestCount(manifestPath), 0);

  const LauncherExit help = check({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.output.starts_with("usage: virelune-feed-check")) << help.output;
  EXPECT_EQ(show(listTree(scratch_)), "");
}

// A feed tried with the publisher's key before any launcher is built with
// it: given on the command line or as the minisign.pub file, the signature
// is fetched beside the manifest and checked, and the key id and timestamp
// reported; a wrong key, a manifest changed after signing or a missing
// signature fail the whole feed. No player's rollback floor is read or
// written.
TEST_F(FeedCheckRunTest, SignatureCheckedWithAGivenKey) {
  installGame("old");
  const Tree before = tree();
  const std::string text = publishGoodFeed();
  const FeedSigner publisher;
  const FeedSigner stranger;
  const std::string publicKeyFile = tmp_ / "publisher.pub";
  writeFile(publicKeyFile,
            "untrusted comment: minisign public key " + publisher.keyId() + "\n" + publisher.publicKeyLine() + "\n");
  const std::string signature =
      publisher.sign(text, {.trustedComment = "timestamp:1700000000\tfile:patchmanifest.txt"});
  const std::string url = server().url(std::string(manifestPath));
  const std::string signatureURLPath = std::string(manifestPath) + ".minisig";
  struct Case {
    std::string name;
    std::vector<std::string> keyArgs;
    std::string served;    // the manifest as served
    bool signatureServed;  // false: the .minisig answers 404
    std::string expected;  // the signature line, or the manifest's failure
  };
  const std::string verified = "  signature: verified, key " + publisher.keyId() +
                               ", timestamp 1700000000, trusted comment "
                               "\"timestamp:1700000000\\x09file:patchmanifest.txt\"\n";
  const Case cases[] = {
      {"--public-key", {"--public-key", publisher.publicKeyLine()}, text, true, verified},
      {"--public-key-file", {"--public-key-file", publicKeyFile}, text, true, verified},
      {"either of two keys",
       {"--public-key", stranger.publicKeyLine(), "--public-key-file", publicKeyFile},
       text,
       true,
       verified},
      {"a wrong key",
       {"--public-key", stranger.publicKeyLine()},
       text,
       true,
       "\n    FAIL manifest signature: unknown key id " + publisher.keyId() + "\n"},
      {"the manifest changed after signing",
       {"--public-key-file", publicKeyFile},
       text + "# later\n",
       true,
       "\n    FAIL manifest signature: does not verify\n"},
      {"no signature uploaded",
       {"--public-key-file", publicKeyFile},
       text,
       false,
       "\n    FAIL manifest signature: missing (404 Not Found)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publishManifest(c.served);
    if (c.signatureServed) {
      publish(signatureURLPath, signature);
    } else {
      server().route(signatureURLPath, reply(404, "no"));
    }
    std::vector<std::string> args = c.keyArgs;
    args.push_back(url);
    const LauncherExit ran = check(args);
    EXPECT_NE(ran.output.find(c.expected), std::string::npos) << printable(ran.output);
    if (c.expected == verified) {
      EXPECT_EQ(ran.status, 0) << printable(ran.output);
      EXPECT_TRUE(ran.output.ends_with("Summary: OK (0 failed, 0 with warnings, 4 OK)\n")) << printable(ran.output);
    } else {
      EXPECT_EQ(ran.status, 1) << printable(ran.output);
      EXPECT_TRUE(ran.output.ends_with("Summary: FAIL (1 failed, 0 with warnings, 3 OK)\n")) << printable(ran.output);
    }
    EXPECT_EQ(ran.errors, "");
  }
  EXPECT_EQ(show(tree()), show(before));
  EXPECT_EQ(show(listTree(scratch_)), "");
}

// The JSON document with a given key: the signature's fields on the manifest,
// each component's pin, the download's SHA-256 and the pin's verdict.
TEST_F(FeedCheckRunTest, JsonCarriesTheSignatureAndPins) {
  const FeedSigner publisher;
  const std::string data = gameData("new");
  const std::string text = "setup_mac|2.0|" + publishPinned("/setup.zip", signedBundleZip("new")) + "\n" + "game|2|" +
                           publish("/Game.rgssad", data) + "\n";
  publishManifest(text);
  publish(std::string(manifestPath) + ".minisig", publisher.sign(text, {.trustedComment = "timestamp:7"}));

  const LauncherExit ran =
      check({"--json", "--public-key", publisher.publicKeyLine(), server().url(std::string(manifestPath))});
  EXPECT_EQ(ran.status, 1);
  nlohmann::json document;
  ASSERT_NO_THROW(document = nlohmann::json::parse(ran.output)) << printable(ran.output);
  EXPECT_EQ(document["manifest"]["signature"]["verified"], true);
  EXPECT_EQ(document["manifest"]["signature"]["keyId"], publisher.keyId());
  EXPECT_EQ(document["manifest"]["signature"]["timestamp"], 7);
  EXPECT_EQ(document["components"][0]["pinCheck"]["verdict"], "OK");
  Sha256 hash;
  hash.update(data);
  EXPECT_EQ(document["components"][2]["pin"], nullptr);
  EXPECT_EQ(document["components"][2]["sha256"], toHex(hash.finish()));
  EXPECT_EQ(document["components"][2]["pinCheck"]["verdict"], "FAIL");
  EXPECT_EQ(document["components"][2]["verdict"], "FAIL");
}

// Ctrl-C while a download waits for a server that has stopped sending: the
// check ends within a few seconds, removes its temporary folder with the
// partial download in it, and reports the interruption as a failure.
TEST_F(FeedCheckRunTest, CtrlCDuringAStalledDownloadRemovesTheTemporaryFolder) {
  publishManifest("setup|1|" + publishZip("/setup.zip", bundleItems("new")) + "\n" + "game|1|" +
                  server().url("/Game.rgssad") + "\n");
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
  expectInterrupted(running->finish(std::chrono::seconds(30)));
}

// Whatever stop signal comes, and however often, while a large setup archive
// is being unpacked: the check ends within seconds, reports the setup as
// interrupted and removes its temporary folder with everything unpacked in
// it before the process ends. The first signal stops the unpacking; every
// further one comes once the check has ended and before its temporary folder
// is removed, where a copy of the check built for this test waits at a FIFO
// until they have been sent: a signal that ended the process there would
// leave the folder behind.
TEST_F(FeedCheckRunTest, StopSignalsDuringALargeUnpackRemoveTheTemporaryFolder) {
  // 1 GiB to unpack, far longer than the check takes to notice a signal.
  publishManifest("setup|1|" + publish("/setup.zip", largeSetupArchive(5000, 128, 8 * 1024 * 1024)) + "\n");
  struct Case {
    std::string name;
    std::vector<int> signals;
  };
  const Case cases[] = {
      {"SIGTERM", {SIGTERM}},
      {"Ctrl-C twice", {SIGINT, SIGINT}},
      {"SIGHUP (the terminal closed)", {SIGHUP}},
      {"Ctrl-C, then SIGTERM and SIGHUP", {SIGINT, SIGTERM, SIGHUP}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What a case that failed left behind is no concern of the next.
    ASSERT_TRUE(removeTree(scratch_) && makeDirs(scratch_, 0755));
    const auto running = startProgram(VIRELUNE_E2E_FEED_CHECK_HELD, {}, env());
    ASSERT_TRUE(waitUntil([&] { return unpackedInScratch("Virelune.app/Contents/Resources/pack0.bin"); }))
        << printable(running->output());
    const std::string gate = joinPath({scratch_, listDir(scratch_)->front().name, "hold-clean-up"});
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0) << std::strerror(errno);
    running->signal(c.signals.front());
    // A writer can open the FIFO only once the check has opened it to read,
    // which it does once its check has ended.
    Result<FileHandle> held;
    ASSERT_TRUE(waitUntil([&] { return (held = openFile(gate, O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0)).has_value(); }))
        << printable(running->output());
    for (std::size_t i = 1; i < c.signals.size(); ++i) running->signal(c.signals[i]);
    ASSERT_TRUE(closeFile(*held));
    const LauncherExit ran = running->finish(std::chrono::seconds(30));
    EXPECT_NE(ran.output.find("\n  setup    FAIL "), std::string::npos) << printable(ran.output);
    expectInterrupted(ran);
  }
}

// Entry names come from the archive. The text report escapes them like every
// other text from the feed, so no byte of theirs acts on the publisher's
// terminal.
TEST_F(FeedCheckRunTest, EntryNamesWithEscapeSequencesShowEscapedInTheTextReport) {
  const std::string setup = forgeZip({
      {.name = "Virelune.app/Contents/Info.plist", .data = "<plist/>"},
      {.name = "Virelune.app/Contents/MacOS/Virelune",
       .data = "#!/bin/sh\n",
       .externalAttributes = unixAttributes(0100755)},
      {.name = "Virelune.app/Contents/\x1b[2J\x1b[1;1HCurrent", .data = "A"},
      {.name = "Virelune.app/Contents/_CodeSignature/CodeResources", .data = sealOfFiles({})},
  });
  const std::string audio = forgeZip({{.name = "Audio/../../\x1b]0;owned\x07", .data = "x"}});
  publishManifest("setup|1|" + publish("/setup.zip", setup) + "\n" +  //
                  "audio|1|" + publish("/audio.zip", audio) + "\n");

  const LauncherExit ran = check({});
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.output.find("\n    FAIL sealed resource missing or invalid: Contents/\\x1B[2J\\x1B[1;1HCurrent\n"),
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
