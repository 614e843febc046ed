// The real launcher on a bad connection: a download cut, stalled or refused
// for a while is tried again, resumed with ranges where the server offers
// them, and resumed at the next start after a run that was killed; a note
// that does not fit is removed, and a pin judges the whole resumed file.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "e2e/launcher_fixture.h"
#include "support/feed_signer.h"
#include "support/nginx.h"
#include "support/noise.h"
#include "support/printable.h"
#include "support/proxy.h"
#include "support/ranged_file.h"
#include "support/sha256_of.h"
#include "transfer/resume_record.h"

namespace virelune::testing {
namespace {

const std::string gamePath = "Virelune.app/Contents/Game/Game.rgssad";
const std::string partialPath = gamePath + ".new";
const std::string notePath = partialPath + ".resume";

// A data archive large enough to be cut in several places: bytes that
// repeat nowhere, so a piece spliced in at the wrong offset shows.
std::string bigArchive(std::uint32_t seed, std::size_t size = 300000) { return noise(seed, size); }

std::string out(std::initializer_list<std::string_view> pieces) {
  std::string text(banner);
  for (std::string_view piece : pieces) text += piece;
  return text;
}

// `output` without the progress lines a failed download leaves open: how
// many a run shows before it fails depends on how fast its attempts went.
std::string withoutOpenProgress(std::string output) {
  constexpr std::string_view line = "\rDownloading... ";
  for (std::size_t at = 0; (at = output.find(line, at)) != std::string::npos;) {
    std::size_t end = at + line.size();
    while (end < output.size() && output[end] >= '0' && output[end] <= '9') ++end;
    if (end < output.size() && output[end] == '%' && (end + 1 == output.size() || output[end + 1] != '\n')) {
      output.erase(at, end + 1 - at);
    } else {
      at = end;
    }
  }
  return output;
}

class ResumeE2eTest : public LauncherTest {
 protected:
  // An installed game at 1.0, and a manifest that offers the data archive
  // 2.0 from `file` at "/files/Game-2.rgssad", pinned when `pinned`. Returns
  // the manifest line's URL.
  std::string offerGame(RangedFile& file, bool pinned, const std::string& path = "/files/Game-2.rgssad") {
    installRecordedGame();
    server().route(path, file.handler());
    const std::string url = server().url(path);
    publishManifest(manifestText(url, file.body(), pinned));
    return url;
  }

  static std::string manifestText(const std::string& url, const std::string& body, bool pinned) {
    return "game|2.0|" + url + (pinned ? "|sha256:" + sha256Of(body) : "") + "\n";
  }

  LauncherExit expectRun(int status, const std::string& output) {
    LauncherExit exit = runLauncher();
    EXPECT_EQ(printable(withoutOpenProgress(withoutIntermediateProgress(exit.output))), printable(output));
    EXPECT_EQ(exit.status, status) << exit.errors;
    return exit;
  }

  // The archive 2.0 installed from `body`, recorded, the game opened, and
  // no partial download or note left.
  void expectInstalled(const std::string& body) {
    EXPECT_EQ(readFile(inSupport(gamePath)) == body, true) << "the installed archive differs";
    EXPECT_EQ(readFile(inSupport("versions.txt")), record("1.0", "1.0", "2.0"));
    EXPECT_FALSE(exists(inSupport(partialPath)));
    EXPECT_FALSE(entryType(inSupport(notePath)).has_value());
  }

  // Starts the launcher, waits until the partial download holds `bytes`
  // bytes (the server stalls there), and kills it, as a player who quits or
  // loses power would end it.
  void killAt(std::uint64_t bytes) {
    std::unique_ptr<RunningProgram> launcher = startLauncher();
    ASSERT_TRUE(waitUntil([&] {
      struct stat st;
      return ::stat(inSupport(partialPath).c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= bytes;
    })) << printable(launcher->output());
    launcher->kill();
  }
};

const std::string runOk = "Updating game archive...\n" + std::string(downloaded) + "Launching game...\n";

// --- within one run ----------------------------------------------------------

TEST_F(ResumeE2eTest, ADownloadThatEndsEarlyIsTriedAgain) {
  struct Case {
    std::string name;
    bool offerRanges;
    std::vector<FileFault> faults;
    std::vector<std::string> ranges;  // what each request asked for
    bool pinned = false;
  };
  const std::vector<Case> cases = {
      {"cut three times, unpinned",
       true,
       {cutAt(40000), cutAt(100000), cutAt(250000)},
       {"", "bytes=40000-", "bytes=100000-", "bytes=250000-"}},
      {"cut three times, pinned",
       true,
       {cutAt(40000), cutAt(100000), cutAt(250000)},
       {"", "bytes=40000-", "bytes=100000-", "bytes=250000-"},
       true},
      {"a stall is noticed and resumed", true, {stallAt(120000)}, {"", "bytes=120000-"}},
      {"a server without ranges restarts from 0", false, {cutAt(40000), cutAt(100000)}, {"", "", ""}},
      {"statuses that say to come back",
       true,
       {answerStatus(503), cutAt(7000), answerStatus(429)},
       {"", "", "bytes=7000-", "bytes=7000-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    useHome(fresh);
    RangedFile file(bigArchive(2), c.offerRanges);
    file.plan(c.faults);
    offerGame(file, c.pinned, "/files/" + std::to_string(&c - cases.data()) + "/Game-2.rgssad");
    expectRun(0, out({runOk}));
    expectInstalled(file.body());
    EXPECT_EQ(file.ranges(), c.ranges);
    file.release();
  }
}

// The file changed on the server between two attempts: the retry's If-Range
// names the old ETag, so the server answers with the whole new file, which
// is installed from its first byte.
TEST_F(ResumeE2eTest, AChangedFileStartsAgain) {
  RangedFile file(bigArchive(2));
  const std::string oldTag = file.etag();
  FileFault cut = cutAt(100000);
  cut.replacement = bigArchive(3, 280000);
  file.plan({cut});
  offerGame(file, false);
  expectRun(0, out({runOk}));
  expectInstalled(bigArchive(3, 280000));
  EXPECT_EQ(file.ranges(), (std::vector<std::string>{"", "bytes=100000-"}));
  EXPECT_EQ(file.ifRanges(), (std::vector<std::string>{"", oldTag}));
}

// Five early ends in a row: the run ends with the last one's error, and
// the partial download and its note stay for the next start. A status that
// does not say to come back ends the run at once.
TEST_F(ResumeE2eTest, TheLastAttemptsErrorEndsTheRun) {
  RangedFile file(bigArchive(2));
  file.plan({cutAt(10000), cutAt(20000), cutAt(30000), cutAt(40000), cutAt(50000)});
  offerGame(file, false);
  expectRun(1, out({"Updating game archive...\n", "Launcher error: unexpected EOF\n"}));
  EXPECT_EQ(file.ranges(),
            (std::vector<std::string>{"", "bytes=10000-", "bytes=20000-", "bytes=30000-", "bytes=40000-"}));
  EXPECT_EQ(readFile(inSupport(partialPath)), bigArchive(2).substr(0, 50000));
  EXPECT_TRUE(exists(inSupport(notePath)));
  EXPECT_EQ(readFile(inSupport("versions.txt")), record("1.0", "1.0", "1.0"));

  TempDir fresh;
  useHome(fresh);
  RangedFile missing(bigArchive(2));
  missing.plan({answerStatus(404)});
  offerGame(missing, false, "/files/missing/Game-2.rgssad");
  expectRun(1, out({"Updating game archive...\n", "Launcher error: download failed: 404 Not Found\n"}));
  EXPECT_EQ(missing.ranges().size(), 1u);
}

// --- at the next start -------------------------------------------------------

// A run killed mid-download leaves the partial file and its note; the next
// start asks the URL that served it (after the manifest URL's redirect) for
// exactly the rest, and the file installed is the server's, whole.
TEST_F(ResumeE2eTest, AKilledRunIsResumedAtTheNextStart) {
  for (const bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "pinned" : "unpinned");
    TempDir fresh;
    useHome(fresh);
    RangedFile file(bigArchive(2));
    file.plan({stallAt(123456)});
    installRecordedGame();
    const std::string target = pinned ? "/files/pinned/Game-2.rgssad" : "/files/Game-2.rgssad";
    const std::string redirect = pinned ? "/moved/pinned" : "/moved/plain";
    server().route(target, file.handler());
    server().route(redirect, replyRedirect(302, target));
    publishManifest(manifestText(server().url(redirect), file.body(), pinned));

    killAt(123456);
    EXPECT_TRUE(exists(inSupport(notePath)));
    EXPECT_EQ(requestsFor(redirect), 1);

    expectRun(0, out({runOk}));
    expectInstalled(file.body());
    EXPECT_EQ(file.ranges(), (std::vector<std::string>{"", "bytes=123456-"}));
    EXPECT_EQ(requestsFor(redirect), 1) << "the resume went to the final URL first";
    file.release();
  }
}

// A note that does not fit the download, or that is no note at all, is
// removed together with the partial file, and the download starts from its
// first byte; a link is removed as a link, never followed.
TEST_F(ResumeE2eTest, ANoteThatDoesNotFitIsRemoved) {
  const std::string body = bigArchive(2);
  TempDir outside;
  const std::string linkTarget = outside / "note";
  struct Case {
    std::string name;
    std::function<void(ResumeE2eTest&, const std::string& url)> prepare;
  };
  const auto note = [&](const std::string& url, std::string version, std::int64_t length) {
    ResumeRecord made;
    made.line.url = url;
    made.line.version = std::move(version);
    made.finalUrl = url;
    made.validator = "\"v1-300000\"";
    made.length = length;
    return formatResumeRecord(made);
  };
  const std::vector<Case> cases = {
      {"another version", [&](ResumeE2eTest& t, const std::string& url) { t.put(notePath, note(url, "1.5", 300000)); }},
      {"another URL",
       [&](ResumeE2eTest& t, const std::string& url) { t.put(notePath, note(url + "?old", "2.0", 300000)); }},
      {"damaged",
       [&](ResumeE2eTest& t, const std::string& url) { t.put(notePath, note(url, "2.0", 300000).substr(0, 40)); }},
      {"no validator",
       [&](ResumeE2eTest& t, const std::string& url) {
         std::string text = note(url, "2.0", 300000);
         text.replace(text.find("validator ") + 10, 11, "");
         t.put(notePath, text);
       }},
      {"a partial longer than announced",
       [&](ResumeE2eTest& t, const std::string& url) { t.put(notePath, note(url, "2.0", 1000)); }},
      {"a folder", [&](ResumeE2eTest& t, const std::string&) { t.put(notePath + "/inside", "x"); }},
      {"a link",
       [&](ResumeE2eTest& t, const std::string& url) {
         writeFile(linkTarget, note(url, "2.0", 300000));
         ASSERT_EQ(::symlink(linkTarget.c_str(), t.inSupport(notePath).c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    useHome(fresh);
    RangedFile file(body);
    const std::string url = offerGame(file, false, "/files/" + std::to_string(&c - cases.data()) + "/Game-2.rgssad");
    // A partial file of other bytes: resuming it would splice the two.
    put(partialPath, bigArchive(9, 5000));
    c.prepare(*this, url);
    expectRun(0, out({runOk}));
    expectInstalled(body);
    EXPECT_EQ(file.ranges(), std::vector<std::string>{""});
  }
  // The link's target was never followed: it stands as it was written.
  EXPECT_TRUE(readFile(linkTarget).starts_with("virelune-resume 1\n"));
}

// Against a real web server: nginx's own ETag and ranges over HTTP/2, the
// connection cut by a proxy a megabyte into the archive. The retry asks for
// the rest and nginx answers it with a 206.
TEST_F(ResumeE2eTest, ACutFromARealServerIsResumed) {
  NginxServer nginx(ca_);
  const std::string body = bigArchive(5, 4 * 1024 * 1024);
  writeFile(nginx.root() + "/Game-2.rgssad", body);
  CuttingTunnelProxy proxy(nginx.port(), 1024 * 1024);
  installRecordedGame();
  server();
  publishManifest(manifestText(nginx.url("/Game-2.rgssad"), body, true));

  const LauncherExit exit = runLauncher(envWith("HTTPS_PROXY", proxy.url()));
  EXPECT_EQ(printable(withoutIntermediateProgress(exit.output)), printable(out({runOk})));
  EXPECT_EQ(exit.status, 0) << exit.errors;
  expectInstalled(body);
  EXPECT_EQ(proxy.cutCount(), 2);
  std::vector<std::string> log = nginx.accessLog(2, std::chrono::seconds(5));
  std::ranges::sort(log);
  EXPECT_EQ(log, (std::vector<std::string>{"HTTP/2.0 200 /Game-2.rgssad", "HTTP/2.0 206 /Game-2.rgssad"}));
}

// --- a signed feed -------------------------------------------------------------

// A signed feed's pinned archive, cut by a killed run, is resumed at the
// next start and judged whole by its pin: resumed over the partial file as
// it was it installs; resumed over a partial file damaged in between it
// fails the pin, and the next start downloads it from its first byte.
TEST_F(ResumeE2eTest, ASignedFeedsArchiveIsJudgedWhole) {
  FeedSigner signer(VIRELUNE_E2E_FEED_SECRET_KEY);
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged partial" : "partial as it was");
    TempDir fresh;
    useHome(fresh);
    RangedFile file(bigArchive(4));
    file.plan({stallAt(77777)});
    installRecordedGame();
    const std::string path = damaged ? "/files/damaged/Game-2.rgssad" : "/files/Game-2.rgssad";
    server().route(path, file.handler());
    const std::string text = manifestText(server().url(path), file.body(), true);
    publishManifest(text);
    publish(std::string(manifestPath) + ".minisig",
            signer.sign(text, {false, "timestamp:1700000000\tfile:patchmanifest.txt"}));
    const auto runSigned = [&](int status, const std::string& output) {
      lastRun_ = startProgram(VIRELUNE_E2E_SIGNED_LAUNCHER, {}, standardEnv());
      LauncherExit exit = lastRun_->finish();
      EXPECT_EQ(printable(withoutOpenProgress(withoutIntermediateProgress(exit.output))), printable(output));
      EXPECT_EQ(exit.status, status) << exit.errors;
    };

    std::unique_ptr<RunningProgram> killed = startProgram(VIRELUNE_E2E_SIGNED_LAUNCHER, {}, standardEnv());
    ASSERT_TRUE(waitUntil([&] {
      struct stat st;
      return ::stat(inSupport(partialPath).c_str(), &st) == 0 && st.st_size >= 77777;
    }));
    killed->kill();
    if (!damaged) {
      runSigned(0, out({runOk}));
      expectInstalled(file.body());
      EXPECT_EQ(file.ranges(), (std::vector<std::string>{"", "bytes=77777-"}));
    } else {
      std::string partial = readFile(inSupport(partialPath));
      partial[1000] = static_cast<char>(partial[1000] ^ 0x55);
      writeFile(inSupport(partialPath), partial);
      runSigned(1, out({"Updating game archive...\n", downloaded,
                        "Launcher error: download failed: sha256 of \"" + server().url(path) + "\"" +
                            " does not match the manifest\n"}));
      EXPECT_FALSE(exists(inSupport(partialPath)));
      EXPECT_FALSE(entryType(inSupport(notePath)).has_value());
      runSigned(0, out({runOk}));
      expectInstalled(file.body());
      EXPECT_EQ(file.ranges(), (std::vector<std::string>{"", "bytes=77777-", ""}));
    }
    file.release();
  }
}

// A stalled manifest fetch is a failed fetch: with the game installed, the
// installed game is launched.
TEST_F(ResumeE2eTest, AStalledManifestLaunchesTheInstalledGame) {
  installRecordedGame();
  std::atomic<bool> released{false};
  server().route(std::string(manifestPath), Reply{sendBytes(responseHead(200, {{"Content-Length", "100"}}) + "game|"),
                                                  awaitUntil([&] { return released.load(); }), hangUp()});
  expectRun(0, out({"Offline or manifest unavailable. Launching installed game...\n"}));
  released = true;
}

}  // namespace
}  // namespace virelune::testing
