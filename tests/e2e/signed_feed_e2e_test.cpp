// Signed feeds end to end: a launcher built with a feed key made during the
// build (its secret half stays in the build folder), and the plain test
// launcher, against manifests signed with minisign and archives pinned by
// their SHA-256.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "base/paths.h"
#include "e2e/launcher_fixture.h"
#include "metadata/manifest_signature.h"
#include "support/feed_signer.h"
#include "support/printable.h"
#include "support/server_process.h"
#include "support/sha256_of.h"

namespace virelune::testing {
namespace {

const std::string signaturePath = std::string(manifestPath) + ".minisig";

std::string out(std::initializer_list<std::string_view> pieces) {
  std::string text(banner);
  for (std::string_view piece : pieces) text += piece;
  return text;
}

constexpr std::string_view offlineLine = "Offline or manifest unavailable. Launching installed game...\n";

enum class Launcher { plain, signedFeeds };

class SignedFeedE2eTest : public LauncherTest {
 public:
  LauncherExit expectRun(Launcher launcher, int status, const std::string& output) {
    lastRun_ =
        launcher == Launcher::plain ? startLauncher() : startProgram(VIRELUNE_E2E_SIGNED_LAUNCHER, {}, standardEnv());
    LauncherExit exit = lastRun_->finish();
    EXPECT_EQ(printable(withoutIntermediateProgress(exit.output)), printable(output));
    EXPECT_EQ(exit.status, status) << exit.errors;
    return exit;
  }

  // The signature of `text` that the publisher's key makes at `timestamp`.
  std::string signatureOf(const std::string& text, std::uint64_t timestamp) const {
    return signer_.sign(text, {false, "timestamp:" + std::to_string(timestamp) + "\tfile:patchmanifest.txt"});
  }

  // Publishes `text` as the manifest with its signature, as a publisher
  // uploads them.
  void publishSigned(const std::string& text, std::uint64_t timestamp) {
    publishManifest(text);
    publish(signaturePath, signatureOf(text, timestamp));
  }

  void expectOpenedBundle() {
    const auto opened = this->opened();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->args, std::vector<std::string>{bundlePath()});
  }

  // Gives the case a home of its own, with nothing installed and no record
  // of an `open` from an earlier case; it lasts until the next one.
  void useFreshHome() {
    home_.reset();
    useHome(home_.emplace());
    ::unlink(openRecord_.c_str());
  }

  FeedSigner signer_{VIRELUNE_E2E_FEED_SECRET_KEY};
  std::optional<TempDir> home_;
};

// The floor is raised as the record is written, through a flushed temporary
// file. When that flush fails the raise is dropped (the manifest in hand is
// verified either way): the floor stays as it was, or absent, and nothing is
// left at the temporary name. strace refuses that one flush.
TEST_F(SignedFeedE2eTest, AFailedFlushOfTheFloorsTemporaryFileKeepsTheFloor) {
  const std::string strace = findProgram("strace");
  ASSERT_FALSE(strace.empty()) << "strace is not on the PATH (scripts/install-deps installs it)";
  const std::string manifest =
      "setup|1.0|https://127.0.0.1:1/unused.zip\naudio|1.0|https://127.0.0.1:1/unused.zip\n"
      "game|1.0|https://127.0.0.1:1/unused.rgssad\n";
  for (const bool oldFloor : {false, true}) {
    SCOPED_TRACE(oldFloor ? "over an older floor" : "without a floor");
    useFreshHome();
    installRecordedGame();
    const std::string floor = inSupport("manifest-timestamp.txt");
    if (oldFloor) writeFile(floor, "1600000000\n");
    publishSigned(manifest, 1700000000);
    const std::string temporary = floor + ".tmp";
    const std::unique_ptr<RunningProgram> traced =
        startProgram(strace,
                     {"-f", "-qq", "-o", "/dev/null", "-P", temporary, "-e", "trace=fsync", "-e",
                      "inject=fsync:error=EIO", VIRELUNE_E2E_SIGNED_LAUNCHER},
                     envWith("ASAN_OPTIONS", "detect_leaks=0:halt_on_error=1"));
    // strace ends after the launcher and the `open` it started.
    EXPECT_TRUE(traced->waitForDescendants(std::chrono::seconds(120)));
    const LauncherExit exit = traced->finish();
    EXPECT_EQ(exit.output, out({"Launching game...\n"}));
    EXPECT_EQ(exit.status, 0) << exit.errors;
    if (oldFloor) {
      EXPECT_EQ(readFile(floor), "1600000000\n");
    } else {
      EXPECT_FALSE(entryType(floor)) << "a floor was exposed";
    }
    EXPECT_FALSE(entryType(temporary)) << "the temporary floor was left";
  }
}

// A first installation from a signed, pinned feed: everything is installed
// as from any feed, and the signature's timestamp and the manifest's hash are
// kept beside the record.
TEST_F(SignedFeedE2eTest, SignedFirstInstallation) {
  const std::string setupZip = zipOf(bundleItems("1"));
  const std::string audioZip = zipOf(audioItems("1"));
  const std::string manifest =
      "setup_mac|1.0|" + publish("/files/setup-1.zip", setupZip) + "|sha256:" + sha256Of(setupZip) + "\naudio|1.0|" +
      publish("/files/audio-1.zip", audioZip) + "|sha256:" + sha256Of(audioZip) + "\narchive|1.0|" +
      publish("/files/Game-1.rgssad", gameData("1")) + "|sha256:" + sha256Of(gameData("1")) + "\n";
  publishSigned(manifest, 1700000000);

  expectRun(Launcher::signedFeeds, 0,
            out({"Updating setup...\n", downloaded, "Updating audio...\n", downloaded, "Updating game archive...\n",
                 downloaded, "Launching game...\n"}));
  Tree expected;
  addDir(expected, "Backup");
  addInstalledByRun(expected, "1");
  const std::string floor = "1700000000\nsha256:" + sha256Of(manifest) + "\n";
  addFile(expected, "manifest-timestamp.txt", floor, "0644");
  addFile(expected, "versions.txt", record("1.0", "1.0", "1.0"), "0644");
  EXPECT_EQ(show(tree()), show(expected));
  EXPECT_EQ(readFile(inSupport("manifest-timestamp.txt")), floor);
  expectOpenedBundle();
}

// A manifest the launcher cannot trust is one it cannot get: with the game
// installed it opens the game as when offline, touching nothing; without it
// the run ends with the signature's error.
TEST_F(SignedFeedE2eTest, UntrustedManifest) {
  const std::string manifest =
      "game|2.0|" + server().url("/files/Game-2.rgssad") + "|sha256:" + sha256Of(gameData("2")) + "\n";
  struct Case {
    std::string name;
    std::function<void(SignedFeedE2eTest&)> serve;
    std::string error;  // "<floor>" stands for the floor file of the case's home
  };
  const std::vector<Case> cases = {
      {"tampered after signing",
       [&](SignedFeedE2eTest& t) {
         t.publishSigned(manifest, 1700000000);
         t.publishManifest("game|2.1" + manifest.substr(8));
       },
       "manifest signature: does not verify"},
      {"no signature",
       [&](SignedFeedE2eTest& t) {
         t.publishManifest(manifest);
         t.server().route(signaturePath, reply(404));
       },
       "manifest signature: missing (404 Not Found)"},
      {"an older signature than the last accepted",
       [&](SignedFeedE2eTest& t) {
         t.publishSigned(manifest, 1700000000);
         t.put("manifest-timestamp.txt", "1700000001\n");
       },
       "manifest signature: older than the last accepted (1700000000 < 1700000001)"},
      {"another manifest signed at the last accepted timestamp",
       [&](SignedFeedE2eTest& t) {
         t.publishSigned(manifest, 1700000000);
         t.put("manifest-timestamp.txt", "1700000000\nsha256:" + sha256Of("game|1.0|elsewhere\n") + "\n");
       },
       "manifest signature: same timestamp as the last accepted, other content"},
      {"a floor that cannot be read",
       [&](SignedFeedE2eTest& t) {
         t.publishSigned(manifest, 1700000000);
         t.put("manifest-timestamp.txt", "1700000001 1700000002\n");
       },
       "manifest signature: unreadable floor <floor>"},
      {"the legacy signature form",
       [&](SignedFeedE2eTest& t) {
         t.publishManifest(manifest);
         t.publish(signaturePath, t.signer_.sign(manifest, {true, "timestamp:1700000000\tfile:patchmanifest.txt"}));
       },
       "manifest signature: malformed (legacy signature; sign without -l)"},
      {"a prehashed signature relabelled legacy, over the hash served as the manifest",
       [&](SignedFeedE2eTest& t) {
         ManifestHasher hasher;
         hasher.update(manifest);
         const ManifestDigest digest = hasher.finish();
         t.publishManifest(std::string(digest.blake2b.begin(), digest.blake2b.end()));
         std::string minisig = t.signatureOf(manifest, 1700000000);
         const std::size_t line2 = minisig.find('\n') + 1;
         minisig.replace(line2, 2, "RW");  // the base64 of "Ed" instead of "ED"
         t.publish(signaturePath, minisig);
       },
       "manifest signature: malformed (legacy signature; sign without -l)"},
      {"signed for another feed",
       [&](SignedFeedE2eTest& t) {
         t.publishManifest(manifest);
         t.publish(signaturePath, t.signer_.sign(manifest, {false, "timestamp:1700000000\tfile:beta.txt"}));
       },
       "manifest signature: signed for beta.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("the game installed");
      useFreshHome();
      installRecordedGame();
      c.serve(*this);
      const Tree before = tree();
      expectRun(Launcher::signedFeeds, 0, out({offlineLine}));
      EXPECT_EQ(show(tree()), show(before));
      expectOpenedBundle();
    }
    {
      SCOPED_TRACE("no game");
      useFreshHome();
      c.serve(*this);
      const Tree before = tree();
      std::string error = c.error;
      if (const std::size_t at = error.find("<floor>"); at != std::string::npos) {
        error.replace(at, 7, inSupport("manifest-timestamp.txt"));  // in this case's home
      }
      expectRun(Launcher::signedFeeds, 1, out({"Launcher error: ", error, "\n"}));
      EXPECT_EQ(show(tree()), show(before));
      EXPECT_FALSE(openStarted());
    }
  }
  EXPECT_EQ(requestsFor("/files/Game-2.rgssad"), 0);
}

// Pins with and without keys, on a game update: a pin present is always
// verified, a signed feed needs one on every download (and asks for nothing
// without it), and a fourth piece that is no pin is ignored as before, so in
// a signed feed it counts as none.
TEST_F(SignedFeedE2eTest, Pins) {
  const std::string data = gameData("2");
  std::string flipped = data;
  flipped[2] = static_cast<char>(flipped[2] ^ 1);
  const std::string good = "sha256:" + sha256Of(data);
  struct Case {
    std::string name;
    Launcher launcher;
    std::string served;  // the file at the game's URL
    std::string fourth;  // the game line's fourth piece
    enum { installed, mismatch, noPin } outcome;
  };
  const std::vector<Case> cases = {
      {"a match in a signed feed", Launcher::signedFeeds, data, good, Case::installed},
      {"a match in an unsigned feed", Launcher::plain, data, good, Case::installed},
      {"one flipped byte in a signed feed", Launcher::signedFeeds, flipped, good, Case::mismatch},
      {"one flipped byte in an unsigned feed", Launcher::plain, flipped, good, Case::mismatch},
      {"no pin in a signed feed", Launcher::signedFeeds, data, "", Case::noPin},
      {"a malformed pin in an unsigned feed", Launcher::plain, data, "sha256:" + sha256Of(data).substr(1),
       Case::installed},
      {"a malformed pin in a signed feed", Launcher::signedFeeds, data, "sha256:" + sha256Of(data).substr(1),
       Case::noPin},
  };
  int served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useFreshHome();
    installRecordedGame();
    const std::string path = "/files/Game-" + std::to_string(++served) + ".rgssad";
    const std::string url = publish(path, c.served);
    // Setup and audio are current: only the game is due.
    publishSigned("setup|1.0|" + server().url("/files/setup.zip") + "\naudio|1.0|" + server().url("/files/audio.zip") +
                      "\ngame|2.0|" + url + (c.fourth.empty() ? "" : "|") + c.fourth + "\n",
                  1700000000);

    const std::string game = inSupport("Virelune.app/Contents/Game/Game.rgssad");
    switch (c.outcome) {
      case Case::installed:
        expectRun(c.launcher, 0, out({"Updating game archive...\n", downloaded, "Launching game...\n"}));
        EXPECT_EQ(readFile(game), data);
        EXPECT_EQ(readFile(inSupport("versions.txt")), record("1.0", "1.0", "2.0"));
        expectOpenedBundle();
        break;
      case Case::mismatch:
        expectRun(c.launcher, 1,
                  out({"Updating game archive...\n", downloaded, "Launcher error: download failed: sha256 of \"", url,
                       "\" does not match the manifest\n"}));
        EXPECT_EQ(readFile(game), gameData("1"));
        // A file known to be wrong is not kept for the next attempt.
        EXPECT_FALSE(exists(game + ".new"));
        EXPECT_FALSE(exists(inSupport("Virelune.app/Contents/Backup/Game.rgssad.bak")));
        EXPECT_EQ(readFile(inSupport("versions.txt")), record("1.0", "1.0", "1.0"));
        break;
      case Case::noPin:
        expectRun(c.launcher, 1, out({"Launcher error: game: no sha256 pin in the signed manifest\n"}));
        EXPECT_EQ(requestsFor(path), 0);
        EXPECT_EQ(readFile(game), gameData("1"));
        EXPECT_EQ(readFile(inSupport("versions.txt")), record("1.0", "1.0", "1.0"));
        break;
    }
    // Only a launcher with keys keeps a timestamp.
    EXPECT_EQ(exists(inSupport("manifest-timestamp.txt")), c.launcher == Launcher::signedFeeds);
  }
  EXPECT_EQ(requestsFor("/files/setup.zip") + requestsFor("/files/audio.zip"), 0);
}

// The pins of everything the run is to install are checked before its first
// download: after a due setup update that is the audio pack and the data
// archive too, even at the versions recorded (the new bundle comes without
// them). A missing pin anywhere ends the run with nothing requested, the
// installed game and its record as they were; found only at its own
// component, it would leave a new bundle without its game data, and every
// later start would stop at it again.
TEST_F(SignedFeedE2eTest, MissingPinEndsTheRunBeforeAnyDownload) {
  const std::string setupZip = zipOf(bundleItems("2"));
  const std::string audioZip = zipOf(audioItems("1"));
  const std::string data = gameData("1");
  const std::string setupURL = publish("/files/setup-2.zip", setupZip);
  const std::string setupMacURL = publish("/files/setup-mac-2.zip", setupZip);
  const std::string audioURL = publish("/files/audio-1.zip", audioZip);
  const std::string gameURL = publish("/files/Game-1.rgssad", data);
  const auto line = [](std::string_view type, std::string_view version, const std::string& url, std::string_view bytes,
                       bool pinned) {
    return std::string(type) + "|" + std::string(version) + "|" + url + (pinned ? "|sha256:" + sha256Of(bytes) : "") +
           "\n";
  };
  // Setup 2.0 is due over the recorded 1.0; audio and game are offered at
  // the recorded 1.0, due only because the setup update is.
  const std::string audio = line("audio", "1.0", audioURL, audioZip, true);
  const std::string game = line("game", "1.0", gameURL, data, true);
  struct Case {
    std::string unpinned;  // the entry without a pin
    std::string manifest;
  };
  const std::vector<Case> cases = {
      {"setup", line("setup", "2.0", setupURL, setupZip, false) + audio + game},
      {"setup_mac", line("setup", "2.0", setupURL, setupZip, true) +
                        line("setup_mac", "2.0", setupMacURL, setupZip, false) + audio + game},
      {"audio",
       line("setup_mac", "2.0", setupMacURL, setupZip, true) + line("audio", "1.0", audioURL, audioZip, false) + game},
      {"game",
       line("setup_mac", "2.0", setupMacURL, setupZip, true) + audio + line("game", "1.0", gameURL, data, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unpinned + " unpinned");
    useFreshHome();
    installRecordedGame();
    publishSigned(c.manifest, 1700000000);
    const Tree before = tree();

    expectRun(Launcher::signedFeeds, 1,
              out({"Launcher error: ", c.unpinned, ": no sha256 pin in the signed manifest\n"}));
    // The signature was accepted before the pins were looked at, so only
    // its timestamp is new.
    Tree after = tree();
    after.erase("manifest-timestamp.txt");
    EXPECT_EQ(show(after), show(before));
    EXPECT_FALSE(openStarted());
  }
  EXPECT_EQ(requestsFor("/files/setup-2.zip") + requestsFor("/files/setup-mac-2.zip") +
                requestsFor("/files/audio-1.zip") + requestsFor("/files/Game-1.rgssad"),
            0);
}

// Length pins in a signed feed: a pinned line without a size still
// installs; a malformed size is that line's missing pin, ending the run
// before any download and naming the entry; a body longer than the size
// fails as soon as it would pass it. The same malformed size in an unsigned
// feed is no size at all.
TEST_F(SignedFeedE2eTest, LengthPins) {
  const std::string data = gameData("2");
  const std::string url = publish("/files/Game-2.rgssad", data);
  const std::string pinned = "game|2.0|" + url + "|sha256:" + sha256Of(data);
  const std::string head = "setup_mac|1.0|https://127.0.0.1:1/unused.zip|sha256:" + std::string(64, '0') +
                           "\naudio|1.0|https://127.0.0.1:1/unused.zip|sha256:" + std::string(64, '0') + "\n";
  const std::string installed = out({"Updating game archive...\n", downloaded, "Launching game...\n"});
  struct Case {
    std::string name;
    Launcher launcher;
    std::string gameLine;
    int status;
    std::string output;  // "{url}" stands for the game's URL
    int requests;        // of the game's URL
  };
  const std::vector<Case> cases = {
      {"no size", Launcher::signedFeeds, pinned, 0, installed, 1},
      {"the right size", Launcher::signedFeeds, pinned + "|size:" + std::to_string(data.size()), 0, installed, 1},
      {"a malformed size", Launcher::signedFeeds, pinned + "|size:-6", 1,
       out({"Launcher error: game: a malformed size in the signed manifest\n"}), 0},
      {"a size too large to be one", Launcher::signedFeeds, pinned + "|size:9223372036854775808", 1,
       out({"Launcher error: game: a malformed size in the signed manifest\n"}), 0},
      {"a malformed size, unsigned", Launcher::plain, pinned + "|size:six", 0, installed, 1},
      {"a body longer than the size", Launcher::signedFeeds, pinned + "|size:" + std::to_string(data.size() - 1), 1,
       out({"Updating game archive...\nLauncher error: download failed: \"{url}\" is longer than the manifest's " +
            std::to_string(data.size() - 1) + " bytes\n"}),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    useHome(fresh);
    installRecordedGame();
    const int before = requestsFor("/files/Game-2.rgssad");
    const std::string manifest = head + c.gameLine + "\n";
    if (c.launcher == Launcher::plain) {
      publishManifest(manifest);
    } else {
      publishSigned(manifest, 1700000000);
    }
    std::string want = c.output;
    if (const std::size_t at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, url);
    expectRun(c.launcher, c.status, want);
    EXPECT_EQ(requestsFor("/files/Game-2.rgssad") - before, c.requests);
    EXPECT_EQ(readFile(inSupport("versions.txt")), record("1.0", "1.0", c.status == 0 ? "2.0" : "1.0"));
    EXPECT_FALSE(virelune::exists(inSupport("Virelune.app/Contents/Game/Game.rgssad.new")));
  }
}

// The missing pin is named by the entry that lacks it: for setup, the entry
// that pickSetup chose.
TEST_F(SignedFeedE2eTest, MissingSetupPinNamesTheChosenEntry) {
  const std::string setupZip = zipOf(bundleItems("1"));
  publishSigned("setup|1.0|" + publish("/files/setup.zip", setupZip) + "|sha256:" + sha256Of(setupZip) +
                    "\nsetup_mac|1.0|" + publish("/files/setup-mac.zip", setupZip) + "\n",
                1700000000);
  expectRun(Launcher::signedFeeds, 1, out({"Launcher error: setup_mac: no sha256 pin in the signed manifest\n"}));
  EXPECT_EQ(requestsFor("/files/setup.zip") + requestsFor("/files/setup-mac.zip"), 0);
}

// What a program may hold at most, whatever a host sends it. Under the
// address sanitizer (its shadow memory, and the freed memory it keeps in
// quarantine) resident memory says nothing about the program's own.
constexpr std::uint64_t memoryBound = 32 * 1024 * 1024;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool memoryMeasured = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool memoryMeasured = false;
#else
constexpr bool memoryMeasured = true;
#endif
#else
constexpr bool memoryMeasured = true;
#endif

// Bodies far larger than a manifest or its signature ever are, made as they
// are sent: a gzip bomb that decodes to 1 GiB as the manifest and as the
// signature, a signature just over its 64 KiB, and a manifest whose real
// entries follow 200 MB of comment lines. The launcher reads the manifest as
// it streams and the signature only up to its limit, so with the game
// installed it opens it as when offline, or installs the real entries; the
// feed check reports what the launcher makes of the manifest. Neither holds
// more than 32 MiB at any time.
TEST_F(SignedFeedE2eTest, BodiesOfAnySizeTakeBoundedMemory) {
  const std::string data = gameData("2");
  // Setup and audio are current on the installed game: only the game is due.
  const std::string entries = "setup|1.0|" + server().url("/files/setup.zip") + "\naudio|1.0|" +
                              server().url("/files/audio.zip") + "\ngame|2.0|" + publish("/files/Game-2.rgssad", data) +
                              "|sha256:" + sha256Of(data) + "\n";
  const std::string comment = "timestamp:1700000000\tfile:patchmanifest.txt";
  const std::string signature = signer_.sign(entries, {false, comment});
  const std::string zeros(1 << 20, '\0');
  const RepeatedBody commented{"", "# " + std::string(97, 'x') + "\n", 2'000'000, entries};
  ASSERT_EQ(commented.size(), 200'000'000u + entries.size());

  constexpr std::string_view installs = "Updating game archive...\n\rDownloading... 100%\nLaunching game...\n";
  struct Case {
    std::string name;
    Reply manifest;
    Reply minisig;
    std::string_view launcher;  // what the launcher with keys writes after its banner
    // What the launcher without keys writes, where the manifest is what
    // differs (it never asks for the signature).
    std::optional<std::string_view> plain;
    std::vector<std::string> findings;  // the feed check's about the manifest: verdict and message
    std::uint64_t size;                 // the manifest's size, as the feed check reports it
  };
  const std::vector<Case> cases = {
      {"a gzip bomb of 1 GiB as the manifest",
       replyGzipRepeated(zeros, 1024),
       reply(200, signature),
       offlineLine,
       offlineLine,
       {"FAIL manifest signature: does not verify", "FAIL line too long"},
       std::uint64_t{1} << 30},
      {"a gzip bomb of 1 GiB as the signature",
       reply(200, entries),
       replyGzipRepeated(zeros, 1024),
       offlineLine,
       std::nullopt,
       {"FAIL manifest signature: malformed (larger than 64 KiB)"},
       entries.size()},
      {"a signature of 64 KiB and a byte",
       reply(200, entries),
       reply(200, signature + std::string(64 * 1024 + 1 - signature.size(), '\n')),
       offlineLine,
       std::nullopt,
       {"FAIL manifest signature: malformed (larger than 64 KiB)"},
       entries.size()},
      {"200 MB of comment lines before the entries",
       replyRepeated(commented),
       reply(200, signer_.sign(commented.reader(), {false, comment})),
       installs,
       installs,
       {},
       commented.size()},
  };
  const std::string publicKeyFile = parentPath(VIRELUNE_E2E_FEED_SECRET_KEY) + "/minisign.pub";
  const auto expectBounded = [](const LauncherExit& exit) {
    if (memoryMeasured) {
      EXPECT_LT(exit.peakResidentBytes, memoryBound) << exit.peakResidentBytes / 1024 << " KiB";
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().route(std::string(manifestPath), c.manifest);
    server().route(signaturePath, c.minisig);
    for (const Launcher launcher : {Launcher::signedFeeds, Launcher::plain}) {
      const std::optional<std::string_view> expected = launcher == Launcher::plain ? c.plain : c.launcher;
      if (!expected) continue;
      SCOPED_TRACE(launcher == Launcher::plain ? "the launcher without keys" : "the launcher with keys");
      useFreshHome();
      installRecordedGame();
      expectBounded(expectRun(launcher, 0, out({*expected})));
      expectOpenedBundle();
      EXPECT_EQ(readFile(inSupport("versions.txt")), record("1.0", "1.0", *expected == installs ? "2.0" : "1.0"));
    }

    TempDir scratch;
    const LauncherExit checked = startProgram(VIRELUNE_E2E_FEED_CHECK, {"--json", "--public-key-file", publicKeyFile},
                                              envWith("TMPDIR", scratch.path()))
                                     ->finish();
    EXPECT_EQ(checked.status, 1) << printable(checked.errors);  // setup and audio are not served
    nlohmann::json document;
    ASSERT_NO_THROW(document = nlohmann::json::parse(checked.output)) << printable(checked.output);
    std::vector<std::string> findings;
    for (const auto& finding : document["manifest"]["findings"]) {
      findings.push_back(finding["verdict"].get<std::string>() + " " + finding["message"].get<std::string>());
    }
    EXPECT_EQ(findings, c.findings);
    EXPECT_EQ(document["manifest"]["size"], c.size);
    expectBounded(checked);
  }
}

}  // namespace
}  // namespace virelune::testing
