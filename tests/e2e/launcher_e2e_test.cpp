// The built launcher, run as a child process against a loopback patch server:
// its console output byte for byte, its exit status, the folder tree it
// leaves with every mode, the version record, and what `open` was given.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file_system.h"
#include "base/scope_guard.h"
#include "e2e/launcher_fixture.h"
#include "support/printable.h"

namespace virelune::testing {
namespace {

const std::string manifestURL = "https://127.0.0.1:" + std::to_string(VIRELUNE_E2E_PORT) + std::string(manifestPath);

std::string out(std::initializer_list<std::string_view> pieces) {
  std::string text(banner);
  for (std::string_view piece : pieces) text += piece;
  return text;
}

constexpr std::string_view waitingLine = "Waiting for another launcher to finish...\n";

// Holds a server's replies back until the test opens it: a server exactly as
// slow as the test needs, whatever the machine's load.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  // A reply given only once the gate is open (or after a minute, so a
  // failed test cannot hold the server for good).
  static Handler holding(std::shared_ptr<Gate> gate, Reply answer) {
    return [gate, answer](const HttpRequest&) {
      std::unique_lock lock(gate->mutex_);
      gate->opened_.wait_for(lock, std::chrono::minutes(1), [&] { return gate->open_; });
      return answer;
    };
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

class LauncherE2eTest : public LauncherTest {
 protected:
  // Runs the launcher and checks that it ended as a player would see it:
  // the exit status and the console output (intermediate progress aside).
  LauncherExit expectRun(int status, const std::string& output) {
    LauncherExit exit = runLauncher();
    EXPECT_EQ(printable(withoutIntermediateProgress(exit.output)), printable(output));
    EXPECT_EQ(exit.status, status) << exit.errors;
    return exit;
  }

  // Waits for a launcher that must not wait for another one: it ends without
  // the waiting line. One that does wait is killed at once rather than left
  // to wait for whatever holds the lock.
  LauncherExit finishWithoutWaiting(RunningProgram& launcher) {
    waitUntil([&] { return launcher.ended() || launcher.output().find(waitingLine) != std::string::npos; });
    if (!launcher.ended()) {
      ADD_FAILURE() << "the launcher waits for another one: " << printable(launcher.output());
      launcher.kill();
    }
    return launcher.finish();
  }

  void expectOpenedBundle() {
    const auto record = opened();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->args, std::vector<std::string>{bundlePath()});
  }

  // The home folder holds nothing but the support root and its parents.
  void expectNothingOutsideSupport(std::string_view dirMode = "0755") {
    Tree expected;
    addDir(expected, "Library", dirMode);
    addDir(expected, "Library/Application Support", dirMode);
    addDir(expected, "Library/Application Support/Virelune", dirMode);
    EXPECT_EQ(show(homeOutsideSupport()), show(expected));
    EXPECT_EQ(show(listTree(cwd_)), "") << "the launcher wrote into its working folder";
  }
};

// --- a first installation --------------------------------------------------

// Everything is installed in one run, in the order setup, audio, game, and
// lands with the modes of its kind under the process's file-creation mask.
// The bundle's programs are given their mode outright, after extraction, so
// the mask does not narrow it.
TEST_F(LauncherE2eTest, FirstRunInstallsEveryComponentWithItsModes) {
  struct Case {
    mode_t umask;
    std::string file, dir, program, record;
  };
  const Case cases[] = {
      {002, "0664", "0755", "0755", "0644"},
      {077, "0600", "0700", "0755", "0600"},
  };
  publishManifest(
      "# Virelune patches\n"
      "setup|1.0|" +
      publishZip("/files/setup-1.zip", bundleItems("1")) + "\n" + "audio|1.0|" +
      publishZip("/files/audio-1.zip", audioItems("1")) + "\n" + "game|1.0|" +
      publish("/files/Game-1.rgssad", gameData("1")) + "\n");
  for (const Case& c : cases) {
    SCOPED_TRACE("umask " + std::to_string(c.umask));
    TempDir fresh;
    useHome(fresh);
    ::unlink(openRecord_.c_str());
    ScopedUmask mask(c.umask);

    expectRun(0, out({"Updating setup...\n", downloaded, "Updating audio...\n", downloaded,
                      "Updating game archive...\n", downloaded, "Launching game...\n"}));

    Tree expected;
    addDir(expected, "Backup", c.dir);
    addBundle(expected, "Virelune.app", "1", c.file, c.program, c.dir);
    addDir(expected, "Virelune.app/Contents/Backup", c.dir);
    addDir(expected, "Virelune.app/Contents/Backup/Audio", c.dir);
    addAudio(expected, "Virelune.app/Contents/Game/Audio", "1", c.file, c.dir);
    addFile(expected, "Virelune.app/Contents/Game/Game.rgssad", gameData("1"), c.file);
    // The kept indexes are the launcher's own files, 644 before the umask.
    char indexMode[8];
    std::snprintf(indexMode, sizeof indexMode, "%04o", 0644U & ~static_cast<unsigned>(c.umask));
    addGameIndexes(expected, "Virelune.app", "1", indexMode);
    addFile(expected, "setup.index", setupIndexText("1"), indexMode);
    addFile(expected, "versions.txt", record("1.0", "1.0", "1.0"), c.record);
    EXPECT_EQ(show(tree()), show(expected));
    expectNothingOutsideSupport(c.dir);
    expectOpenedBundle();
  }
  EXPECT_EQ(requestsFor("/files/setup-1.zip"), 2);
  EXPECT_EQ(requestsFor("/files/audio-1.zip"), 2);
  EXPECT_EQ(requestsFor("/files/Game-1.rgssad"), 2);
}

// --- the manifest cannot be had ----------------------------------------------

// Without the manifest the launcher cannot update: with no game installed it
// ends with the fetch error, and with a game installed it opens that game as
// it is, writing no record either way.
TEST_F(LauncherE2eTest, ManifestUnavailable) {
  struct Case {
    std::string name;
    std::function<void(LauncherE2eTest&, TestCa& stranger, std::optional<TlsServer>& other)> serve;
    std::string error;  // the whole message, or its beginning when a cause from the network follows
    bool causeFollows;
  };
  const std::string noResponse = "Get \"" + manifestURL + "\": ";
  const std::vector<Case> cases = {
      {"nothing listens on the port", [](auto&, auto&, auto&) {}, noResponse, true},
      {"certificate from another authority",
       [](auto&, TestCa& stranger, std::optional<TlsServer>& other) {
         other.emplace(stranger, ServerMode::https, VIRELUNE_E2E_PORT);
         other->route(std::string(manifestPath), reply(200, "game|1.0|https://127.0.0.1/x\n"));
       },
       noResponse, true},
      {"manifest missing", [](LauncherE2eTest& t, auto&, auto&) { t.server(); },
       "manifest request failed: 404 Not Found", false},
      {"server error",
       [](LauncherE2eTest& t, auto&, auto&) { t.server().route(std::string(manifestPath), reply(500)); },
       "manifest request failed: 500 Internal Server Error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    useHome(fresh);
    TestCa stranger;
    std::optional<TlsServer> other;
    c.serve(*this, stranger, other);

    // No game yet: the fetch error ends the run; only the support root is made.
    const LauncherExit first = runLauncher();
    EXPECT_EQ(first.status, 1) << first.errors;
    const std::string expectedStart = out({"Launcher error: ", c.error});
    if (c.causeFollows) {
      EXPECT_TRUE(first.output.starts_with(expectedStart)) << printable(first.output);
      EXPECT_GT(first.output.size(), expectedStart.size() + 1) << "no cause given";
      EXPECT_EQ(first.output.find('\n', expectedStart.size()), first.output.size() - 1)
          << "the error is not one last line: " << printable(first.output);
    } else {
      EXPECT_EQ(printable(first.output), printable(expectedStart + "\n"));
    }
    EXPECT_EQ(show(tree()), "");
    expectNothingOutsideSupport();
    EXPECT_FALSE(openStarted());

    // A game installed: it is opened without a word about the error, and
    // the record, in whatever form it was, stays as it was.
    installGame("1");
    writeRecord("setup = 1.0\r\n# installed by hand\n");
    const Tree before = tree();
    expectRun(0, out({"Offline or manifest unavailable. Launching installed game...\n"}));
    EXPECT_EQ(show(tree()), show(before));
    expectOpenedBundle();

    server_.reset();
    ::unlink(openRecord_.c_str());
  }
}

// --- runs with the manifest ----------------------------------------------------

// Nothing to update: no update line, no download, the record rewritten in
// its canonical form in place (keeping its mode), and the game opened. The
// launcher ends as soon as `open` has started: here `open` is held back until
// the launcher has exited.
TEST_F(LauncherE2eTest, EverythingUpToDate) {
  const std::string gate = tmp_ / "let-open-finish";
  writeFakeOpen(openDir_, openRecord_, gate);
  installGame("1");
  writeRecord("SETUP = 1.0\r\n# a note\naudio=1.0\nextra=kept?\ngame=1.0");
  publishManifest("setup|1.0|" + server().url("/files/setup.zip") + "\n" + "audio| 1.0 |" +
                  server().url("/files/audio.zip") + "\n" + "game|1.0|" + server().url("/files/Game.rgssad") + "\n");

  expectRun(0, out({"Launching game...\n"}));
  EXPECT_FALSE(exists(openRecord_)) << "open was not held back";
  writeFile(gate, "");
  expectOpenedBundle();

  Tree expected;
  addBundle(expected, "Virelune.app", "1");
  addGameData(expected, "Virelune.app", "1");
  addFile(expected, "versions.txt", record("1.0", "1.0", "1.0"));
  EXPECT_EQ(show(tree()), show(expected));
  EXPECT_EQ(server().requests().size(), 1u) << "only the manifest should be fetched";
}

// The macOS setup pair wins whenever its URL is not blank, even with a blank
// version; otherwise the generic pair is used. The Windows pair never counts.
TEST_F(LauncherE2eTest, SetupPairChoice) {
  struct Case {
    std::string name;
    std::string manifest;   // setup lines; {mac}, {generic} and {win} stand for archive URLs
    std::string updatedTo;  // the tag of the installed bundle afterwards
    std::string recorded;   // the setup version recorded afterwards
  };
  const std::vector<Case> cases = {
      {"both pairs", "setup|2.0|{generic}\nsetup_mac|2.0-mac|{mac}\nsetup_win|2.0-win|{win}\n", "mac", "2.0-mac"},
      {"macOS pair listed first", "setup_mac|2.0-mac|{mac}\nsetup|2.0|{generic}\n", "mac", "2.0-mac"},
      {"macOS URL blank", "setup_mac|2.0-mac|  \nsetup|2.0|{generic}\n", "generic", "2.0"},
      {"Windows pair only", "setup_win|2.0-win|{win}\n", "1", "1.0"},
      {"macOS version blank: no fall back", "setup_mac||{mac}\nsetup|2.0|{generic}\n", "1", "1.0"},
  };
  const std::string urls[][2] = {
      {"{mac}", publishZip("/files/setup-mac.zip", bundleItems("mac"))},
      {"{generic}", publishZip("/files/setup.zip", bundleItems("generic"))},
      {"{win}", publishZip("/files/setup-win.zip", bundleItems("win"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    useHome(fresh);
    installRecordedGame();
    std::string manifest = c.manifest;
    for (const auto& [mark, url] : urls) {
      for (std::size_t at; (at = manifest.find(mark)) != std::string::npos;) manifest.replace(at, mark.size(), url);
    }
    publishManifest(manifest);

    const bool updated = c.updatedTo != "1";
    expectRun(0,
              updated ? out({"Updating setup...\n", downloaded, "Launching game...\n"}) : out({"Launching game...\n"}));
    EXPECT_EQ(readFile(inSupport("Virelune.app/Contents/Info.plist")), "plist " + c.updatedTo);
    // A setup update forgets the old bundle's audio and game; this manifest
    // offers neither, so both are recorded empty.
    EXPECT_EQ(readFile(inSupport("versions.txt")), updated ? record(c.recorded, "", "") : record("1.0", "1.0", "1.0"));
    expectOpenedBundle();
    ::unlink(openRecord_.c_str());
  }
  EXPECT_EQ(requestsFor("/files/setup-win.zip"), 0);
}

// An audio or game update needs the bundle. When none is installed and no
// setup update put one in place, the run ends before that component's line
// and downloads nothing.
TEST_F(LauncherE2eTest, ComponentDueWhileNoBundleIsInstalled) {
  struct Case {
    std::string name;
    std::string record;  // "" for none
    std::string manifest;
  };
  const std::string audio = publishZip("/files/audio.zip", audioItems("1"));
  const std::string game = publish("/files/Game.rgssad", gameData("1"));
  const std::string setup = publishZip("/files/setup.zip", bundleItems("1"));
  const std::vector<Case> cases = {
      {"audio due, no setup offered", "", "audio|1.0|" + audio + "\n"},
      {"game due, no setup offered", "", "game|1.0|" + game + "\n"},
      {"archive type, no setup offered", "", "archive|1.0|" + game + "\n"},
      {"setup recorded as current, bundle gone", record("1.0", "", ""),
       "setup|1.0|" + setup + "\naudio|1.0|" + audio + "\ngame|1.0|" + game + "\n"},
      {"setup offered without a URL", "", "setup|1.0|\ngame|1.0|" + game + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    useHome(fresh);
    if (!c.record.empty()) writeRecord(c.record);
    publishManifest(c.manifest);
    const Tree before = tree();

    expectRun(1, out({"Launcher error: game app not installed yet; setup update required\n"}));
    EXPECT_EQ(show(tree()), show(before));
    EXPECT_FALSE(openStarted());
  }
  EXPECT_EQ(requestsFor("/files/audio.zip"), 0);
  EXPECT_EQ(requestsFor("/files/Game.rgssad"), 0);
  EXPECT_EQ(requestsFor("/files/setup.zip"), 0);
}

// The manifest fetched but nothing due, and no bundle: the record is still
// written, then opening fails naming the bundle.
TEST_F(LauncherE2eTest, NothingDueWithTheBundleMissing) {
  struct Case {
    std::string name;
    std::string recordBefore;  // "" for none
    std::string manifest;
    std::string recordAfter;
  };
  const std::vector<Case> cases = {
      {"empty manifest, first run", "", "", record("", "", "")},
      {"only comments and blank lines", "", "# nothing yet\n\n   \n", record("", "", "")},
      {"every version current", record("1.0", "1.0", "1.0"),
       "setup|1.0|" + server().url("/s.zip") + "\naudio|1.0|" + server().url("/a.zip") + "\ngame|1.0|" +
           server().url("/g") + "\n",
       record("1.0", "1.0", "1.0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    useHome(fresh);
    if (!c.recordBefore.empty()) writeRecord(c.recordBefore);
    publishManifest(c.manifest);

    expectRun(1, out({"Launching game...\n", "Launcher error: game app not installed: " + bundlePath() + "\n"}));
    Tree expected;
    addFile(expected, "versions.txt", c.recordAfter, c.recordBefore.empty() ? "0644" : "0664");
    EXPECT_EQ(show(tree()), show(expected));
    EXPECT_FALSE(openStarted());
  }
}

// An entry with a version but an empty URL is never acted on and its
// version is never recorded.
TEST_F(LauncherE2eTest, EntryWithoutURLIsNeverActedOn) {
  installRecordedGame();
  publishManifest("setup|2.0|\naudio|2.0|\ngame|2.0|   \n");

  expectRun(0, out({"Launching game...\n"}));
  Tree expected;
  addBundle(expected, "Virelune.app", "1");
  addGameData(expected, "Virelune.app", "1");
  addFile(expected, "versions.txt", record("1.0", "1.0", "1.0"));
  EXPECT_EQ(show(tree()), show(expected));
  expectOpenedBundle();
}

// Without an `open` to start, the run fails at its very end: the record is
// already written by then.
TEST_F(LauncherE2eTest, OpenMissingFromPath) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"PATH names a folder without open", cwd_},
      {"PATH unset", std::nullopt},
      {"PATH empty", ""},
  };
  publishManifest("game|2.0|" + publish("/files/Game-2.rgssad", gameData("2")) + "\n");
  for (const auto& [name, path] : cases) {
    SCOPED_TRACE(name);
    TempDir fresh;
    useHome(fresh);
    installRecordedGame();

    const LauncherExit exit = runLauncher(envWith("PATH", path));
    EXPECT_EQ(printable(withoutIntermediateProgress(exit.output)),
              printable(out({"Updating game archive...\n", downloaded, "Launching game...\n",
                             "Launcher error: exec: \"open\": executable file not found in $PATH\n"})));
    EXPECT_EQ(exit.status, 1) << exit.errors;
    EXPECT_EQ(readFile(inSupport("versions.txt")), record("1.0", "1.0", "2.0"));
    EXPECT_EQ(readFile(inSupport("Virelune.app/Contents/Game/Game.rgssad")), gameData("2"));
    EXPECT_FALSE(openStarted());
  }
}

// A home folder is where everything lives; without one nothing is made
// anywhere, not in the working folder either.
TEST_F(LauncherE2eTest, HomeUnsetOrEmpty) {
  for (const std::optional<std::string>& home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(home ? "HOME empty" : "HOME unset");
    const LauncherExit exit = runLauncher(envWith("HOME", home));
    EXPECT_EQ(exit.output, out({"Launcher error: $HOME is not defined\n"}));
    EXPECT_EQ(exit.status, 1) << exit.errors;
    EXPECT_EQ(show(listTree(home_)), "");
    EXPECT_EQ(show(listTree(cwd_)), "");
    EXPECT_FALSE(openStarted());
  }
}

// --- failures of the updaters ------------------------------------------------

// A setup archive without the bundle: nothing installed is touched, the
// extracted files stay in the scratch folder, the download is deleted.
TEST_F(LauncherE2eTest, SetupArchiveWithoutTheBundle) {
  installRecordedGame();
  publishManifest("setup|2.0|" +
                  publishZip("/files/setup-2.zip", {{"Other.app/Contents/Info.plist", "other"},
                                                    {"virelune.app/Contents/Info.plist", "wrong case"},
                                                    {"README.txt", "read me"}}) +
                  "\n");
  const Tree before = tree();

  expectRun(1, out({"Updating setup...\n", downloaded, "Launcher error: setup archive missing Virelune.app\n"}));
  Tree expected = before;
  addDir(expected, "_setup_unpack");
  addDir(expected, "_setup_unpack/Other.app");
  addDir(expected, "_setup_unpack/Other.app/Contents");
  addFile(expected, "_setup_unpack/Other.app/Contents/Info.plist", "other");
  addFile(expected, "_setup_unpack/README.txt", "read me");
  addDir(expected, "_setup_unpack/virelune.app");
  addDir(expected, "_setup_unpack/virelune.app/Contents");
  addFile(expected, "_setup_unpack/virelune.app/Contents/Info.plist", "wrong case");
  EXPECT_EQ(show(tree()), show(expected));
  EXPECT_FALSE(openStarted());
}

// A damaged audio archive is found only by the extraction, after the
// installed audio folder has moved to the backup: the game root is left
// without it (or with what was written before the fault), the download is
// deleted and the record is not written.
TEST_F(LauncherE2eTest, DamagedAudioArchive) {
  struct Case {
    std::string name;
    std::function<std::string(LauncherE2eTest&)> publishAudio;
    std::string error;
    std::function<void(Tree&)> written;  // what the extraction wrote before it failed
  };
  const std::vector<Case> cases = {
      {"not a ZIP archive", [](LauncherE2eTest& t) { return t.publish("/files/audio-2.zip", "this is no archive"); },
       "zip: not a valid zip file", [](Tree&) {}},
      {"an entry climbing out",
       [](LauncherE2eTest& t) {
         return t.publishZip("/files/audio-2.zip", {{"Audio/theme.ogg", "theme 2"}, {"../evil.ogg", "evil"}});
       },
       "zip contains invalid path: ../evil.ogg",
       [](Tree& tree) {
         addDir(tree, "Virelune.app/Contents/Game/Audio");
         addFile(tree, "Virelune.app/Contents/Game/Audio/theme.ogg", "theme 2");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    useHome(fresh);
    installRecordedGame();
    publishManifest("audio|2.0|" + c.publishAudio(*this) + "\ngame|2.0|" + publish("/files/g2", gameData("2")) + "\n");

    expectRun(1, out({"Updating audio...\n", downloaded, "Launcher error: " + c.error + "\n"}));
    Tree expected;
    addBundle(expected, "Virelune.app", "1");
    addFile(expected, "Virelune.app/Contents/Game/Game.rgssad", gameData("1"));
    addDir(expected, "Virelune.app/Contents/Backup");
    addAudio(expected, "Virelune.app/Contents/Backup/Audio", "1");
    c.written(expected);
    addFile(expected, "versions.txt", record("1.0", "1.0", "1.0"));
    EXPECT_EQ(show(tree()), show(expected));
    EXPECT_FALSE(openStarted());
  }
  EXPECT_EQ(requestsFor("/files/g2"), 0);
}

// --- text from outside in the error line ------------------------------------

// A server's reason phrase and an archive's entry name reach the player's
// console in the error line, shown so that none of their bytes acts on the
// terminal: control characters, bidirectional overrides and bytes that are no
// UTF-8 as \xNN, letters of any language as they are.
TEST_F(LauncherE2eTest, TextFromOutsideIsEscapedInTheErrorLine) {
  const std::string reason =
      "Not Found\x1B]0;pwned\x07\x1B[2J \xE2\x80\x93 Nicht gefunden\xC2\x9B"
      "31m\xFF";
  const std::string reasonShown = "Not Found\\x1B]0;pwned\\x07\\x1B[2J \xE2\x80\x93 Nicht gefunden\\xC2\\x9B31m\\xFF";
  const std::string entry =
      "../\x1B]0;pwned\x07"
      "Caf\xC3\xA9 \xE2\x80\xAEgpj.exe";
  const std::string entryShown =
      "../\\x1B]0;pwned\\x07"
      "Caf\xC3\xA9 \\xE2\\x80\\xAEgpj.exe";
  struct Case {
    std::string name;
    std::string launcher;
    bool installed;  // the game installed and recorded at 1.0 before the run
    std::function<void(LauncherE2eTest&)> serve;
    std::string output;  // after the banner
  };
  const std::vector<Case> cases = {
      {"manifest request failed", VIRELUNE_E2E_LAUNCHER, false,
       [&](LauncherE2eTest& t) { t.server().route(std::string(manifestPath), replyWithReason(404, reason)); },
       "Launcher error: manifest request failed: 404 " + reasonShown + "\n"},
      {"manifest signature missing", VIRELUNE_E2E_SIGNED_LAUNCHER, false,
       [&](LauncherE2eTest& t) {
         t.publishManifest("game|2.0|" + t.server().url("/files/Game-2.rgssad") + "\n");
         t.server().route(std::string(manifestPath) + ".minisig", replyWithReason(404, reason));
       },
       "Launcher error: manifest signature: missing (404 " + reasonShown + ")\n"},
      {"download failed", VIRELUNE_E2E_LAUNCHER, true,
       [&](LauncherE2eTest& t) {
         t.server().route("/files/Game-2.rgssad", replyWithReason(404, reason));
         t.publishManifest("game|2.0|" + t.server().url("/files/Game-2.rgssad") + "\n");
       },
       "Updating game archive...\nLauncher error: download failed: 404 " + reasonShown + "\n"},
      {"zip contains invalid path", VIRELUNE_E2E_LAUNCHER, true,
       [&](LauncherE2eTest& t) {
         t.publishManifest("audio|2.0|" + t.publishZip("/files/audio-2.zip", {{entry, "x"}}) + "\n");
       },
       "Updating audio...\n" + std::string(downloaded) + "Launcher error: zip contains invalid path: " + entryShown +
           "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    useHome(fresh);
    if (c.installed) installRecordedGame();
    c.serve(*this);
    const LauncherExit exit = startProgram(c.launcher, {}, standardEnv())->finish();
    EXPECT_EQ(printable(withoutIntermediateProgress(exit.output)), printable(out({c.output})));
    EXPECT_EQ(exit.status, 1) << exit.errors;
  }
}

// A setup update succeeds, then a later update of the same run fails: the
// record keeps the old versions, so the next run performs the setup update
// again, moving the bundle of the failed run into the backup.
TEST_F(LauncherE2eTest, FailureAfterASuccessfulSetupRepeatsTheSetup) {
  installRecordedGame();
  const std::string setup = publishZip("/files/setup-2.zip", bundleItems("2"));
  const std::string game = publish("/files/Game-2.rgssad", gameData("2"));
  publishManifest("setup|2.0|" + setup + "\naudio|2.0|" + server().url("/files/audio-2.zip") +  // not there yet
                  "\ngame|2.0|" + game + "\n");

  expectRun(1, out({"Updating setup...\n", downloaded, "Updating audio...\n",
                    "Launcher error: download failed: 404 Not Found\n"}));
  Tree afterFailure;
  addDir(afterFailure, "Backup");
  addBundle(afterFailure, "Backup/Virelune.app", "1", "0664", "0755");
  addGameData(afterFailure, "Backup/Virelune.app", "1");
  addBundle(afterFailure, "Virelune.app", "2");
  addFile(afterFailure, "setup.index", setupIndexText("2"), "0644");
  addFile(afterFailure, "versions.txt", record("1.0", "1.0", "1.0"));
  EXPECT_EQ(show(tree()), show(afterFailure));
  EXPECT_FALSE(openStarted());

  publishZip("/files/audio-2.zip", audioItems("2"));
  expectRun(0, out({"Updating setup...\n", downloaded, "Updating audio...\n", downloaded, "Updating game archive...\n",
                    downloaded, "Launching game...\n"}));
  Tree afterRetry;
  addDir(afterRetry, "Backup");
  addBundle(afterRetry, "Backup/Virelune.app", "2");                       // the first bundle is gone for good
  addFile(afterRetry, "Backup/setup.index", setupIndexText("2"), "0644");  // moved with its bundle
  addInstalledByRun(afterRetry, "2");
  addFile(afterRetry, "versions.txt", record("2.0", "2.0", "2.0"));
  EXPECT_EQ(show(tree()), show(afterRetry));
  expectOpenedBundle();
  EXPECT_EQ(requestsFor("/files/setup-2.zip"), 2);
}

// The game archive is the last update of a run, so a failed one is the last
// chance to write the record too early: the record keeps every old version,
// also that of an audio update the same run completed, the installed data
// archive stays in place and the game is not opened.
TEST_F(LauncherE2eTest, FailedGameUpdateKeepsTheRecord) {
  struct Case {
    std::string name;
    bool audioDue;  // an audio update runs, and succeeds, before the game's
  };
  const Case cases[] = {{"the game alone due", false}, {"after an audio update", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    useHome(fresh);
    installRecordedGame();
    const std::string audio = c.audioDue ? "audio|2.0|" + publishZip("/files/audio-2.zip", audioItems("2"))
                                         : "audio|1.0|" + server().url("/files/audio-1.zip");
    publishManifest("setup|1.0|" + server().url("/files/setup-1.zip") + "\n" + audio + "\n" + "game|2.0|" +
                    server().url("/files/Game-2.rgssad") + "\n");  // answers 404

    expectRun(1, out({c.audioDue ? "Updating audio...\n" : "", c.audioDue ? downloaded : "",
                      "Updating game archive...\n", "Launcher error: download failed: 404 Not Found\n"}));
    Tree expected;
    addBundle(expected, "Virelune.app", "1");
    if (c.audioDue) {
      addDir(expected, "Virelune.app/Contents/Backup");
      addAudio(expected, "Virelune.app/Contents/Backup/Audio", "1");
      addAudio(expected, "Virelune.app/Contents/Game/Audio", "2");
      addFile(expected, "Virelune.app/Contents/Game/Audio.index", audioIndexText("2"), "0644");
      addFile(expected, "Virelune.app/Contents/Game/Game.rgssad", gameData("1"));
    } else {
      addGameData(expected, "Virelune.app", "1");
    }
    addFile(expected, "versions.txt", record("1.0", "1.0", "1.0"));
    EXPECT_EQ(show(tree()), show(expected));
    EXPECT_FALSE(openStarted());
  }
  EXPECT_EQ(requestsFor("/files/Game-2.rgssad"), 2);
}

// --- a new bundle receives the audio and game of the manifest -------------------

// The new bundle holds only what the setup archive carries, so a setup
// update makes the run forget the recorded audio and game: the manifest's
// copies are installed into the new bundle in the same run even at the
// versions recorded, and a component it does not offer is recorded empty.
TEST_F(LauncherE2eTest, SetupUpdateReinstallsAudioAndGameIntoTheNewBundle) {
  struct Case {
    std::string name;
    std::string audioLine, gameLine;  // manifest lines, "" for none
    std::string output;
    bool audioInstalled, gameInstalled;
    std::string recordAfter;
  };
  const std::string audio = publishZip("/files/audio-1.zip", audioItems("1"));
  const std::string game = publish("/files/Game-1.rgssad", gameData("1"));
  const std::vector<Case> cases = {
      {"both offered at the recorded versions", "audio|1.0|" + audio, "game|1.0|" + game,
       out({"Updating setup...\n", downloaded, "Updating audio...\n", downloaded, "Updating game archive...\n",
            downloaded, "Launching game...\n"}),
       true, true, record("2.0", "1.0", "1.0")},
      {"game not offered", "audio|1.0|" + audio, "",
       out({"Updating setup...\n", downloaded, "Updating audio...\n", downloaded, "Launching game...\n"}), true, false,
       record("2.0", "1.0", "")},
      {"audio offered without a URL", "audio|1.0|", "archive|1.0|" + game,
       out({"Updating setup...\n", downloaded, "Updating game archive...\n", downloaded, "Launching game...\n"}), false,
       true, record("2.0", "", "1.0")},
  };
  const std::string setup = publishZip("/files/setup-2.zip", bundleItems("2"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    useHome(fresh);
    installRecordedGame();
    publishManifest("setup|2.0|" + setup + "\n" + c.audioLine + "\n" + c.gameLine + "\n");

    expectRun(0, c.output);
    Tree expected;
    addDir(expected, "Backup");
    addBundle(expected, "Backup/Virelune.app", "1");
    addGameData(expected, "Backup/Virelune.app", "1");
    addBundle(expected, "Virelune.app", "2");
    // The old bundle had no kept index (an older launcher's install): none
    // moves with it, and the new bundle has its own.
    addFile(expected, "setup.index", setupIndexText("2"), "0644");
    if (c.audioInstalled || c.gameInstalled) addDir(expected, "Virelune.app/Contents/Backup");
    if (c.audioInstalled) {
      addDir(expected, "Virelune.app/Contents/Backup/Audio");
      addAudio(expected, "Virelune.app/Contents/Game/Audio", "1");
      addFile(expected, "Virelune.app/Contents/Game/Audio.index", audioIndexText("1"), "0644");
    }
    if (c.gameInstalled) {
      addFile(expected, "Virelune.app/Contents/Game/Game.rgssad", gameData("1"));
      addFile(expected, "Virelune.app/Contents/Game/Game.index", gameIndexText("1"), "0644");
    }
    addFile(expected, "versions.txt", c.recordAfter);
    EXPECT_EQ(show(tree()), show(expected));
    expectOpenedBundle();
    ::unlink(openRecord_.c_str());
  }
}

// --- one launcher at a time ------------------------------------------------------

// A player starts the launcher twice while an update is due. The later run
// waits for the earlier one to end, then finds everything current: both end
// well, one installation results, with the record matching its files. The
// server holds the first component back until one launcher waits, so the two
// runs overlap however the machine schedules them. At 0 s apart either may be
// the one that waits; further apart, the second starts only once the first
// has asked for the manifest, so the first holds the lock by then.
TEST_F(LauncherE2eTest, TwoLaunchersAtOnceMakeOneInstallation) {
  struct Case {
    std::chrono::milliseconds apart;
    bool installedBefore;  // version 1 of everything, or nothing
  };
  const Case cases[] = {
      {std::chrono::milliseconds(0), false},    {std::chrono::milliseconds(500), false},
      {std::chrono::milliseconds(1000), false}, {std::chrono::milliseconds(0), true},
      {std::chrono::milliseconds(500), true},   {std::chrono::milliseconds(1000), true},
  };
  const std::string setupZip = tmp_ / "setup-2.zip";
  writeZip(setupZip, bundleItems("2"));
  const std::string updating = out({"Updating setup...\n", downloaded, "Updating audio...\n", downloaded,
                                    "Updating game archive...\n", downloaded, "Launching game...\n"});
  const std::string waited = out({waitingLine, "Launching game...\n"});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.apart.count()) + " ms apart, " +
                 (c.installedBefore ? "updating version 1" : "first installation"));
    TempDir fresh;
    useHome(fresh);
    if (c.installedBefore) {
      installRecordedGame();
    }
    stopServer();  // a fresh count of requests
    const auto gate = std::make_shared<Gate>();
    ScopeGuard letGo([&] { gate->open(); });
    server().route("/files/setup-2.zip", Gate::holding(gate, reply(200, readFile(setupZip))));
    publishManifest("setup|2.0|" + server().url("/files/setup-2.zip") + "\n" + "audio|2.0|" +
                    publishZip("/files/audio-2.zip", audioItems("2")) + "\n" + "game|2.0|" +
                    publish("/files/Game-2.rgssad", gameData("2")) + "\n");

    // Each launcher has an `open` of its own, so each one's start of the
    // game is seen.
    std::string openRecords[2];
    std::vector<std::string> envs[2];
    for (const int i : {0, 1}) {
      const std::string bin = fresh / ("bin-" + std::to_string(i));
      openRecords[i] = fresh / ("open-record-" + std::to_string(i));
      ASSERT_TRUE(makeDirs(bin, 0755));
      writeFakeOpen(bin, openRecords[i]);
      envs[i] = envWith("PATH", bin);
    }

    const auto firstStarted = std::chrono::steady_clock::now();
    const std::unique_ptr<RunningProgram> first = startLauncher(envs[0]);
    if (c.apart.count() > 0) {
      EXPECT_TRUE(waitUntil([&] { return requestsFor(manifestPath) > 0; })) << "the first never asked";
      std::this_thread::sleep_until(firstStarted + c.apart);
    }
    const std::unique_ptr<RunningProgram> second = startLauncher(envs[1]);
    // Either one waits, or both have come to the held download, which
    // means that neither will.
    waitUntil([&] {
      return first->output().find(waitingLine) != std::string::npos ||
             second->output().find(waitingLine) != std::string::npos || requestsFor("/files/setup-2.zip") == 2;
    });
    gate->open();
    const LauncherExit exits[] = {first->finish(), second->finish()};

    int waiters = 0;
    for (const LauncherExit& exit : exits) {
      EXPECT_EQ(exit.status, 0) << exit.errors;
      const std::string output = withoutIntermediateProgress(exit.output);
      if (output.find(waitingLine) != std::string::npos) {
        ++waiters;
        EXPECT_EQ(printable(output), printable(waited));
      } else {
        EXPECT_EQ(printable(output), printable(updating));
      }
    }
    EXPECT_EQ(waiters, 1);
    if (c.apart.count() > 0) {
      EXPECT_EQ(printable(withoutIntermediateProgress(exits[1].output)), printable(waited))
          << "the later launcher should be the one that waits";
    }

    Tree expected;
    addDir(expected, "Backup");
    if (c.installedBefore) {
      addBundle(expected, "Backup/Virelune.app", "1");
      addGameData(expected, "Backup/Virelune.app", "1");
    }
    addInstalledByRun(expected, "2");
    addFile(expected, "versions.txt", record("2.0", "2.0", "2.0"), c.installedBefore ? "0664" : "0644");
    EXPECT_EQ(show(tree()), show(expected));
    for (const char* path : {"/files/setup-2.zip", "/files/audio-2.zip", "/files/Game-2.rgssad"}) {
      EXPECT_EQ(requestsFor(path), 1) << path;
    }
    EXPECT_EQ(requestsFor(manifestPath), 2);
    for (const std::string& openRecord : openRecords) {
      const std::optional<OpenRecord> opened = waitForRecord(openRecord);
      ASSERT_TRUE(opened);
      EXPECT_EQ(opened->args, std::vector<std::string>{bundlePath()});
    }
  }
}

// The lock dies with its holder: a launcher killed outright in the middle of
// an update does not hold up the next one, which installs everything anew.
TEST_F(LauncherE2eTest, KilledLauncherDoesNotHoldUpTheNext) {
  const auto gate = std::make_shared<Gate>();
  ScopeGuard letGo([&] { gate->open(); });
  const std::string setupZip = tmp_ / "setup-1.zip";
  writeZip(setupZip, bundleItems("1"));
  server().route("/files/setup-1.zip", Gate::holding(gate, reply(200, readFile(setupZip))));
  publishManifest("setup|1.0|" + server().url("/files/setup-1.zip") + "\n" + "audio|1.0|" +
                  publishZip("/files/audio-1.zip", audioItems("1")) + "\n" + "game|1.0|" +
                  publish("/files/Game-1.rgssad", gameData("1")) + "\n");

  const std::unique_ptr<RunningProgram> killed = startLauncher();
  ASSERT_TRUE(waitUntil([&] { return requestsFor("/files/setup-1.zip") == 1; })) << printable(killed->output());
  killed->kill();
  gate->open();

  const LauncherExit next = finishWithoutWaiting(*startLauncher());
  EXPECT_EQ(printable(withoutIntermediateProgress(next.output)),
            printable(out({"Updating setup...\n", downloaded, "Updating audio...\n", downloaded,
                           "Updating game archive...\n", downloaded, "Launching game...\n"})));
  EXPECT_EQ(next.status, 0) << next.errors;
  Tree expected;
  addDir(expected, "Backup");
  addInstalledByRun(expected, "1");
  addFile(expected, "versions.txt", record("1.0", "1.0", "1.0"), "0644");
  EXPECT_EQ(show(tree()), show(expected));
  expectOpenedBundle();
}

// The game outlives the launcher that opened it, and must never hold the
// lock: a launcher started while the first one's `open` still runs goes
// straight on.
TEST_F(LauncherE2eTest, RunningGameDoesNotHoldUpTheNextLauncher) {
  const std::string gate = tmp_ / "let-open-finish";
  writeFakeOpen(openDir_, openRecord_, gate);
  ScopeGuard letGo([&] { writeFile(gate, ""); });
  installRecordedGame();
  publishManifest("setup|1.0|" + server().url("/files/setup.zip") + "\n" + "audio|1.0|" +
                  server().url("/files/audio.zip") + "\n" + "game|1.0|" + server().url("/files/Game.rgssad") + "\n");

  expectRun(0, out({"Launching game...\n"}));
  ASSERT_FALSE(exists(openRecord_)) << "open was not held back";

  const LauncherExit next = finishWithoutWaiting(*startLauncher());
  EXPECT_EQ(printable(next.output), printable(out({"Launching game...\n"})));
  EXPECT_EQ(next.status, 0) << next.errors;
  EXPECT_FALSE(exists(openRecord_)) << "open was not held back";
  writeFile(gate, "");
  expectOpenedBundle();
}

}  // namespace
}  // namespace virelune::testing
