#pragma once
// The stage for running the real launcher executable as a player would: a
// fresh home folder, a private PATH whose only `open` is the recording fake,
// a throwaway CA as the only trusted authority, and the loopback patch server
// on the port that the test launcher was built to ask.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fake_open.h"
#include "support/https_fixture.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"
#include "support/zip_builder.h"

namespace virelune::testing {

// Where the test launcher looks for its manifest, below its fixed loopback
// host and port.
inline constexpr std::string_view manifestPath = "/vesk/0_manifest/patchmanifest.txt";

// The console's opening lines, and the line a download with an announced
// length ends with.
inline constexpr std::string_view banner = "Virelune Launcher\nChecking for updates...\n";
inline constexpr std::string_view downloaded = "\rDownloading... 100%\n";

// How one launcher process ended.
struct LauncherExit {
  int status = -1;     // the exit status; -1 when it did not exit normally
  std::string output;  // everything it wrote to standard output
  std::string errors;  // its standard error (sanitizer reports, crashes)
  // The most memory it held resident at once (the system's ru_maxrss), in
  // bytes.
  std::uint64_t peakResidentBytes = 0;
};

// A program started with `args` after its name, with exactly `env` as its
// environment, `cwd` as its working folder and standard error written to
// `errorsPath`. Its standard output is collected as it comes, so a test can
// wait for a line before it acts. Dropping it kills the program if it still
// runs.
class RunningProgram {
 public:
  RunningProgram(const std::string& program, const std::vector<std::string>& env, const std::string& cwd,
                 const std::string& errorsPath, const std::vector<std::string>& args = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Everything it has written so far.
  std::string output() const;
  // True once it has closed its standard output, which it does by ending.
  bool ended() const;
  // Waits for it to end and collects how it ended. Fails the test and kills
  // it when it still runs after `limit`.
  LauncherExit finish(std::chrono::seconds limit = std::chrono::seconds(120));
  // Ends it with SIGKILL at once and reaps it.
  void kill();
  // Waits until it and every process started from it have ended. False when
  // some still run after `limit`.
  bool waitForDescendants(std::chrono::seconds limit) const;
  // Sends it `number` (SIGINT, as Ctrl-C does) and leaves it running.
  void signal(int number);

 private:
  void reap();

  std::string program_;
  std::string errorsPath_;
  pid_t pid_ = -1;
  int status_ = -1;
  std::uint64_t peakResidentBytes_ = 0;
  int outputFd_ = -1;
  int descendantsFd_ = -1;  // reading end of a pipe that every descendant holds
  mutable std::mutex mutex_;
  std::string output_;
  bool ended_ = false;
  std::thread reader_;
};

// Waits until `condition` holds, asking every few milliseconds; false when it
// still does not after `limit`.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(60));

// `output` without the intermediate progress lines of downloads. How many a
// download writes depends on how fast its bytes come (at most one every
// 200 ms), so only the last one is kept: a "\rDownloading... N%" followed
// directly by another "\rDownloading... " is dropped. Everything else stays
// byte for byte, the final "\rDownloading... 100%\n" included.
std::string withoutIntermediateProgress(std::string_view output);

// A folder tree: relative path (folders with a trailing "/") to a
// description, the permission bits in octal and, for a file, its content
// (bytes outside printable ASCII escaped) or, when long, its size. Ordered
// as a walk visits it: by name, each folder's contents right after it.
struct TreeOrder {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Tree = std::map<std::string, std::string, TreeOrder>;

// The tree below `root` (`root` itself left out). A folder whose path is
// `notEntered` is listed but not entered.
Tree listTree(const std::string& root, const std::string& notEntered = "");
// One line per entry, for a comparison whose failure shows the difference.
std::string show(const Tree& tree);

void addDir(Tree& tree, std::string_view path, std::string_view mode = "0755");
void addFile(Tree& tree, std::string_view path, std::string_view content, std::string_view mode = "0664");

// The sample game. A bundle tagged `tag` holds "Contents/Info.plist" and the
// program "Contents/MacOS/Virelune"; its audio pack "Audio/theme.ogg" and
// "Audio/SE/click.ogg"; its data archive the text "data <tag>".
std::vector<ZipItem> bundleItems(std::string_view tag);
std::vector<ZipItem> audioItems(std::string_view tag);
std::string gameData(std::string_view tag);

// The entries that a bundle tagged `tag` at `at` has after a setup update:
// its files, its program at `programMode` and an empty game root.
void addBundle(Tree& tree, std::string_view at, std::string_view tag, std::string_view fileMode = "0664",
               std::string_view programMode = "0755", std::string_view dirMode = "0755");
// An audio pack tagged `tag` as the folder `at`.
void addAudio(Tree& tree, std::string_view at, std::string_view tag, std::string_view fileMode = "0664",
              std::string_view dirMode = "0755");
// The audio pack and data archive tagged `tag` in the game root of the
// bundle at `bundle`.
void addGameData(Tree& tree, std::string_view bundle, std::string_view tag);
// The kept indexes of the sample components tagged `tag`, as the updates
// write them: the bundle's (its plist and its program at 755), the audio
// pack's ("Audio/SE/click.ogg", "Audio/theme.ogg") and the data archive's.
std::string setupIndexText(std::string_view tag);
std::string audioIndexText(std::string_view tag);
std::string gameIndexText(std::string_view tag);
// The kept indexes of a bundle at `bundle` whose audio pack and data
// archive tagged `tag` a run installed ("Contents/Game/Audio.index" and
// "Contents/Game/Game.index").
void addGameIndexes(Tree& tree, std::string_view bundle, std::string_view tag, std::string_view mode = "0644");
// The bundle "Virelune.app" as a run that installed all three components
// tagged `tag` leaves it, over an installation without audio: the bundle,
// its game data, the empty audio backup that update made, and the kept
// indexes of all three ("setup.index" beside the bundle).
void addInstalledByRun(Tree& tree, std::string_view tag);

class LauncherTest : public ::testing::Test {
 public:
  LauncherTest();
  // The launcher must trust the test CA through SSL_CERT_FILE.
  void SetUp() override {
    if (!certificateVariablesHonoured) GTEST_SKIP() << certificateVariablesIgnored;
  }

  // The patch server, on the fixed port; started on first use.
  TlsServer& server();
  void stopServer() { server_.reset(); }
  // Serves `body` at `path` and returns its URL.
  std::string publish(const std::string& path, std::string body);
  // Serves a ZIP archive of `items` at `path` and returns its URL.
  std::string publishZip(const std::string& path, const std::vector<ZipItem>& items);
  void publishManifest(std::string text) { publish(std::string(manifestPath), std::move(text)); }
  int requestsFor(std::string_view path) { return server().requestCount(path); }

  // HOME, PATH (the fake open's folder alone) and SSL_CERT_FILE, plus the
  // sanitizers' settings when the tests run with them: no proxy variable and
  // nothing else from the test's own environment.
  std::vector<std::string> standardEnv() const;
  // standardEnv with `name` set to `value`, or left out when there is none.
  std::vector<std::string> envWith(std::string_view name, const std::optional<std::string>& value) const;
  LauncherExit runLauncher() { return runLauncher(standardEnv()); }
  LauncherExit runLauncher(const std::vector<std::string>& env);
  // Starts the launcher without waiting for it; each one started this way
  // keeps its standard error in a file of its own.
  std::unique_ptr<RunningProgram> startLauncher() { return startLauncher(standardEnv()); }
  std::unique_ptr<RunningProgram> startLauncher(const std::vector<std::string>& env);
  // Likewise for another program of the build, with arguments.
  std::unique_ptr<RunningProgram> startProgram(const std::string& program, const std::vector<std::string>& args,
                                               const std::vector<std::string>& env);

  // Makes a new, empty home folder in `dir` the one the launcher gets, so a
  // table of cases gives each its own.
  void useHome(const TempDir& dir);

  // Paths of the installation in this test's home folder.
  std::string supportRoot() const;
  std::string inSupport(std::string_view relative) const;
  std::string bundlePath() const { return inSupport("Virelune.app"); }

  // Writes a file below the support root, creating its folders (0755).
  void put(std::string_view relative, std::string_view content);
  // A game installed by earlier runs: the bundle tagged `tag` as a setup
  // update leaves it, with the audio pack and the data archive of that tag.
  void installGame(std::string_view tag);
  void writeRecord(std::string_view content) { put("versions.txt", content); }
  // The version record as the launcher writes it.
  static std::string record(std::string_view setup, std::string_view audio, std::string_view game);
  // What a run that installed everything at version 1 leaves: the game of
  // tag "1", recorded as 1.0 throughout.
  void installRecordedGame();

  Tree tree() const { return listTree(supportRoot()); }
  // The home folder, without descending into the support root.
  Tree homeOutsideSupport() const { return listTree(home_, supportRoot()); }

  // What the fake open was started with; waits for it.
  std::optional<OpenRecord> opened() { return waitForRecord(openRecord_); }
  // Whether the last runLauncher started the fake open; waits until every
  // process of that run has ended, so a started `open` has left its record.
  bool openStarted() const;

  TestCa ca_;
  TempDir tmp_;
  std::string home_;
  std::string openDir_;
  std::string openRecord_;
  std::string cwd_;  // the launcher's working folder, which it must leave alone
  int launchersStarted_ = 0;
  // Under this mask files come out 0664, folders 0755 and the version record
  // 0644, so a wrong creation mode shows in every listing.
  ScopedUmask umask_{002};
  std::optional<TlsServer> server_;
  std::unique_ptr<RunningProgram> lastRun_;  // the last runLauncher's, for openStarted
};

}  // namespace virelune::testing
