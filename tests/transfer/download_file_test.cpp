#include "transfer/download_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "support/https_fixture.h"
#include "support/proxy.h"
#include "support/scoped_settings.h"
#include "support/server_process.h"
#include "support/sha256_of.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"
#include "support/watchdog.h"
#include "transfer/https/connect_phases.h"

namespace virelune {
namespace {

using testing::sha256Of;
using namespace std::chrono_literals;
using testing::readFile;
using testing::Reply;
using testing::reply;
using testing::ReplyStep;
using testing::responseHead;
using testing::sendBytes;
using testing::ServerMode;
using testing::TlsServer;
using testing::writeFile;

// What one download returned and what it printed.
struct Outcome {
  Result<void> result;
  std::string console;
};

class DownloadFileTest : public testing::HttpsFixture {
 protected:
  Outcome download(const std::string& url, const std::string& dest) {
    Outcome outcome;
    outcome.console = testing::captureStdout([&] { outcome.result = downloadFile(url, dest); });
    return outcome;
  }

  // Serves `answer` at a path of its own and downloads it into `dest`.
  Outcome downloadReply(Reply answer, const std::string& dest) {
    const std::string path = "/file/" + std::to_string(++served_);
    server_.route(path, std::move(answer));
    return download(server_.url(path), dest);
  }

  testing::TempDir dir_;
  int served_ = 0;
};

// The size of the file at `path`; -1 while there is none.
long long sizeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

// A reply step that holds the server back until the download has written
// `size` bytes to `dest`. By then it has read them, so it had set its
// progress clock, which it does before its first read.
testing::ReplyStep awaitWritten(const std::string& dest, std::size_t size) {
  return testing::awaitUntil([dest, size] { return sizeOf(dest) >= static_cast<long long>(size); });
}

std::string patterned(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 % 251);
  return data;
}

// --- statuses ---------------------------------------------------------------

TEST_F(DownloadFileTest, StatusOf400OrMoreFailsAndLeavesDestAsItWas) {
  struct Case {
    int status;
    std::string error;
    bool destExists;
  };
  const std::vector<Case> cases = {
      {400, "download failed: 400 Bad Request", true},
      {404, "download failed: 404 Not Found", true},
      {500, "download failed: 500 Internal Server Error", true},
      {503, "download failed: 503 Service Unavailable", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string dest = dir_ / ("dest-" + std::to_string(c.status));
    if (c.destExists) writeFile(dest, "previous content");
    const Outcome outcome = downloadReply(reply(c.status, "error page"), dest);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().message, c.error);
    EXPECT_EQ(outcome.console, "");
    if (c.destExists) {
      EXPECT_EQ(readFile(dest), "previous content");
    } else {
      EXPECT_FALSE(exists(dest));
    }
  }
}

TEST_F(DownloadFileTest, EveryStatusBelow400SavesTheBody) {
  struct Case {
    std::string name;
    Reply answer;
    std::string content;
    std::string console;
  };
  const std::vector<Case> cases = {
      {"200", reply(200, "the file"), "the file", "\rDownloading... 100%\n"},
      {"399", testing::replyWithReason(399, "Odd But Fine", "odd body"), "odd body", "\rDownloading... 100%\n"},
      {"302 without Location", reply(302, "found body"), "found body", "\rDownloading... 100%\n"},
      {"204", reply(204), "", "Download complete.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = dir_ / "saved";
    const Outcome outcome = downloadReply(c.answer, dest);
    ASSERT_TRUE(outcome.result) << outcome.result.error().message;
    EXPECT_EQ(readFile(dest), c.content);
    EXPECT_EQ(outcome.console, c.console);
  }
}

// A proxy that takes longer than the handshake's limit to open its tunnel is
// still within the limit of connecting; the handshake's limit starts only
// once the tunnel stands. This test waits that long (halfway between the
// two limits of this build).
TEST_F(DownloadFileTest, ProxySlowToOpenItsTunnelStillDownloads) {
  static_assert(handshakeLimit < connectLimit);
  testing::SlowTunnelProxy proxy(handshakeLimit + (connectLimit - handshakeLimit) / 2);
  env_.set("HTTPS_PROXY", proxy.url());
  const std::string data = patterned(40'000);
  const std::string dest = dir_ / "via-slow-proxy";
  const Outcome outcome = downloadReply(reply(200, data), dest);
  ASSERT_TRUE(outcome.result) << outcome.result.error().message;
  EXPECT_TRUE(readFile(dest) == data) << readFile(dest).size() << " bytes";
  EXPECT_EQ(proxy.tunnelCount(), 1);
}

TEST_F(DownloadFileTest, DestIsCreatedWithMode0666LessTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    const std::string dest = dir_ / ("mode-" + std::to_string(mask));
    const testing::ScopedUmask umask(mask);
    const Outcome outcome = downloadReply(reply(200, "x"), dest);
    ASSERT_TRUE(outcome.result) << outcome.result.error().message;
    struct stat info {};
    ASSERT_EQ(::stat(dest.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);
  }
}

// --- bodies and the console -------------------------------------------------

TEST_F(DownloadFileTest, BodyWithoutKnownLengthPrintsOnlyDownloadComplete) {
  const std::string text = "some text, some text, some text\n";
  struct Case {
    std::string name;
    Reply answer;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"empty", reply(200), ""},
      {"chunked", testing::replyChunked({"one ", "two ", "three"}), "one two three"},
      {"gzip", testing::replyGzip(text), text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = dir_ / c.name;
    const Outcome outcome = downloadReply(c.answer, dest);
    ASSERT_TRUE(outcome.result) << outcome.result.error().message;
    EXPECT_EQ(readFile(dest), c.content);
    EXPECT_EQ(outcome.console, "Download complete.\n");
  }
}

// The progress lines of a console output: the percentages between "\r"s.
// Fails the test on any text that is not a progress line.
std::vector<int> progressLines(std::string_view console) {
  std::vector<int> percents;
  constexpr std::string_view prefix = "\rDownloading... ";
  while (!console.empty()) {
    if (!console.starts_with(prefix)) {
      ADD_FAILURE() << "not a progress line: " << ::testing::PrintToString(std::string(console));
      return percents;
    }
    console.remove_prefix(prefix.size());
    const std::size_t sign = console.find('%');
    if (sign == std::string_view::npos) {
      ADD_FAILURE() << "no percent sign in " << ::testing::PrintToString(std::string(console));
      return percents;
    }
    percents.push_back(std::stoi(std::string(console.substr(0, sign))));
    console.remove_prefix(sign + 1);
  }
  return percents;
}

// The percentages of the progress lines before the final one, with a test
// failure when the final line is missing or a line was ended early.
std::vector<int> intermediateLines(std::string_view console) {
  constexpr std::string_view last = "\rDownloading... 100%\n";
  if (!console.ends_with(last)) {
    ADD_FAILURE() << "no final line: " << ::testing::PrintToString(std::string(console));
    return {};
  }
  console.remove_suffix(last.size());
  EXPECT_EQ(console.find('\n'), std::string_view::npos) << "a progress line was ended";
  return progressLines(console);
}

// Whether a progress line is due depends on the time that passes between
// reads, so these tests assert what the rule gives for the time that did
// pass: every line needs more than 200 ms since the one before, the first
// more than 200 ms since the start.
using Clock = std::chrono::steady_clock;

// A reply step that notes in `at` when the server begins to answer, and goes
// on at once. The download starts its progress clock only once the head has
// come, so no interval it measures begins before this moment.
testing::ReplyStep noteAnswerTime(std::atomic<Clock::rep>& at) {
  return testing::awaitUntil([&at] {
    at.store(Clock::now().time_since_epoch().count());
    return true;
  });
}

// A body that comes with its head, larger than one read buffer: several
// reads, all soon after the head. A download that returns within 200 ms of
// the server's answer has had no read late enough for a line, so it shows
// only the final one. A machine too loaded to finish within that time gives
// a download that proves nothing, and the test asks again rather than settle
// for less.
TEST_F(DownloadFileTest, FastBodyWithLengthPrintsOnlyTheFinalLine) {
  const std::string data = patterned(70'000);
  constexpr int attempts = 5;
  std::atomic<Clock::rep> answered{0};
  for (int attempt = 1;; ++attempt) {
    SCOPED_TRACE(attempt);
    Reply answer = reply(200, data);
    answer.insert(answer.begin(), noteAnswerTime(answered));
    const std::string path = "/file/" + std::to_string(++served_);
    server_.route(path, std::move(answer));
    const std::string dest = dir_ / "fast";
    Outcome outcome;
    Clock::time_point returned;
    outcome.console = testing::captureStdout([&] {
      outcome.result = downloadFile(server_.url(path), dest);
      returned = Clock::now();
    });
    ASSERT_TRUE(outcome.result) << outcome.result.error().message;
    EXPECT_TRUE(readFile(dest) == data);
    const Clock::duration took = returned - Clock::time_point(Clock::duration(answered.load()));
    if (took <= 200ms) {
      EXPECT_EQ(outcome.console, "\rDownloading... 100%\n");
      return;
    }
    EXPECT_TRUE(outcome.console.ends_with("\rDownloading... 100%\n")) << outcome.console;
    ASSERT_LT(attempt, attempts) << "no download returned within 200 ms of the server's answer";
  }
}

// Six pieces of 500 bytes; the server sends each one after the first only
// once the one before is on disk, and from the third on a quarter second
// later. The third piece is thus read more than 200 ms after the download
// set its clock or printed its last line, so at least one line appears in
// between; each shows what had arrived, truncated: 1000 of 3000 bytes is 33,
// never a rounded 34.
TEST_F(DownloadFileTest, SlowBodyShowsTruncatedPercentagesThenTheFinalLine) {
  const std::vector<std::string> pieces(6, std::string(500, 's'));
  constexpr auto pause = 250ms;
  const std::string dest = dir_ / "slow";
  Reply answer = {testing::sendBytes(testing::responseHead(200, {{"Content-Length", "3000"}}) + pieces[0])};
  std::size_t sent = pieces[0].size();
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    answer.push_back(awaitWritten(dest, sent));
    if (i >= 2) answer.push_back(testing::pauseFor(pause));
    answer.push_back(testing::sendBytes(pieces[i]));
    sent += pieces[i].size();
  }
  const Clock::time_point start = Clock::now();
  const Outcome outcome = downloadReply(answer, dest);
  const Clock::duration took = Clock::now() - start;
  ASSERT_TRUE(outcome.result) << outcome.result.error().message;
  EXPECT_EQ(readFile(dest), std::string(3000, 's'));

  const std::vector<int> percents = intermediateLines(outcome.console);
  EXPECT_FALSE(percents.empty()) << "no progress line before the final one";
  // What arrives after whole pieces: 16, 33, 50, 66, 83, 100 per cent.
  const std::set<int> truncated = {16, 33, 50, 66, 83, 100};
  for (std::size_t i = 0; i < percents.size(); ++i) {
    EXPECT_TRUE(truncated.contains(percents[i])) << "line " << i << " shows " << percents[i];
    if (i > 0) {
      EXPECT_LE(percents[i - 1], percents[i]);
    }
  }
  // A line is only due once a read follows one more than 200 ms after the
  // last, and each piece comes in one read: no more lines than pieces or
  // than the time allows.
  EXPECT_LE(percents.size(), pieces.size());
  EXPECT_LT(static_cast<Clock::duration>(200ms * percents.size()), took) << percents.size() << " lines";
  // The first piece comes with the headers and gets a line only when its
  // read came more than 200 ms after the start. The second piece is read
  // after that, and the last four pauses follow it, so a download that took
  // no more than those pauses and 200 ms leaves the first piece without one.
  if (took <= 4 * pause + 200ms) {
    EXPECT_LE(percents.size(), pieces.size() - 1);
  }
}

TEST_F(DownloadFileTest, ExistingLongerDestIsTruncated) {
  const std::string dest = dir_ / "longer";
  writeFile(dest, std::string(10'000, 'o'));
  const Outcome outcome = downloadReply(reply(200, "new and short"), dest);
  ASSERT_TRUE(outcome.result) << outcome.result.error().message;
  EXPECT_EQ(readFile(dest), "new and short");
}

// The server announces 1000 bytes, sends 200, then, once those are on disk,
// 200 more after a pause beyond the 200 ms between lines, then drops the
// connection; it offers no ranges, so each of the five attempts starts
// again from the first byte, and the last one's error is the result.
TEST_F(DownloadFileTest, BodyCutShortFailsKeepingWhatCameAndLeavesTheLineOpen) {
  const std::string first(200, 'a');
  const std::string second(200, 'b');
  const std::string dest = dir_ / "partial";
  const Reply cutShort = {
      testing::sendBytes(testing::responseHead(200, {{"Content-Length", "1000"}}) + first),
      awaitWritten(dest, first.size()),
      testing::pauseFor(400ms),
      testing::sendBytes(second),
      testing::hangUp(),
  };
  const Outcome outcome = downloadReply(cutShort, dest);
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().message, "unexpected EOF");
  EXPECT_EQ(readFile(dest), first + second);
  EXPECT_EQ(server_.requests().size(), 5u);
  // The line runs on over the attempts and is never ended. Each attempt
  // shows 40% once its second piece is in; its first piece shows 20% only
  // when the attempt began more than 200 ms after the last line.
  EXPECT_TRUE(outcome.console.ends_with("\rDownloading... 40%")) << outcome.console;
  std::string rest = outcome.console;
  for (const std::string_view line : {"\rDownloading... 20%", "\rDownloading... 40%"}) {
    for (std::size_t at; (at = rest.find(line)) != std::string::npos;) rest.erase(at, line.size());
  }
  EXPECT_EQ(rest, "") << outcome.console;
}

// --- failures before the body -----------------------------------------------

TEST_F(DownloadFileTest, DestThatCannotBeOpenedFailsWithTheOpenError) {
  writeFile(dir_ / "file", "kept");
  struct Case {
    std::string name;
    std::string dest;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing folder", dir_ / "absent/file.bin",
       "open " + (dir_ / "absent/file.bin") + ": No such file or directory"},
      {"a file in place of the folder", dir_ / "file/x.bin", "open " + (dir_ / "file/x.bin") + ": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = downloadReply(reply(200, "content"), c.dest);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().message, c.error);
    EXPECT_EQ(outcome.console, "");
  }
  EXPECT_FALSE(exists(dir_ / "absent"));
  EXPECT_EQ(readFile(dir_ / "file"), "kept");
}

// --- length pins ------------------------------------------------------------

// `console` without the intermediate progress lines, whose number depends on
// timing: the final "100%" line stays.
std::string withoutProgress(std::string console) {
  const std::string mark = "\rDownloading... ";
  for (std::size_t at = console.find(mark); at != std::string::npos; at = console.find(mark, at)) {
    std::size_t end = at + mark.size();
    while (end < console.size() && console[end] != '%') ++end;
    if (end + 1 < console.size() && console[end + 1] == '\n') {
      at = end + 2;
      continue;
    }
    console.erase(at, end + 1 - at);
  }
  return console;
}

// With the manifest's length, a body fails as soon as it would go past it,
// before the bytes past it are written: a host sending without end fills no
// disk. A body that ends short of it is a cut transfer. The server checks,
// each time it sends more of an endless body, that the file never grew past
// the length.
TEST_F(DownloadFileTest, TheManifestsLengthBoundsTheBody) {
  const std::string body(100000, 'b');
  const std::string dest = dir_ / "sized.bin";
  std::uint64_t largest = 0;
  const auto endless = [&](std::uint64_t bound) {
    Reply answer{{ReplyStep::Kind::send, responseHead(200, {{"Transfer-Encoding", "chunked"}})}};
    answer.push_back({ReplyStep::Kind::stream, "", {}, {}, [&, bound] {
                        largest =
                            std::max<std::uint64_t>(largest, static_cast<std::uint64_t>(std::max(0LL, sizeOf(dest))));
                        EXPECT_LE(largest, bound) << "bytes past the length were written";
                        return std::string("4000\r\n") + std::string(0x4000, 'e') + "\r\n";
                      }});
    return answer;
  };
  struct Case {
    std::string name;
    Reply answer;
    std::uint64_t size;
    std::string error;                 // "{url}" stands for the URL; empty: it succeeds
    std::optional<std::string> saved;  // nullopt: no file afterwards
    std::string console;
  };
  const std::string tooLong = "download failed: \"{url}\" is longer than the manifest's ";
  const std::vector<Case> cases = {
      {"exactly the length", reply(200, body), body.size(), "", body, "\rDownloading... 100%\n"},
      {"exactly the length, no length announced", testing::replyChunked({body.substr(0, 5), body.substr(5)}),
       body.size(), "", body, "Download complete.\n"},
      // Refused before anything is made: an earlier file stays as it was.
      {"a longer length announced", reply(200, body), body.size() - 1,
       tooLong + std::to_string(body.size() - 1) + " bytes", "an earlier download", ""},
      {"longer, no length announced", testing::replyChunked({body.substr(0, 5), body.substr(5)}), body.size() - 1,
       tooLong + std::to_string(body.size() - 1) + " bytes", std::nullopt, ""},
      {"endless with a length", endless(50000), 50000, tooLong + "50000 bytes", std::nullopt, ""},
      {"a gzip bomb with a length", testing::replyGzipRepeated(std::string(1000, 'z'), 1000000), 123456,
       tooLong + "123456 bytes", std::nullopt, ""},
      {"shorter than the length", reply(200, body), body.size() + 1, "unexpected EOF", body, ""},
      {"an empty body, length 0", reply(200, ""), 0, "", "", "Download complete.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dest, "an earlier download");
    largest = 0;
    const std::string path = "/sized/" + std::to_string(++served_);
    server_.route(path, c.answer);
    const std::string url = server_.url(path);
    Outcome outcome;
    outcome.console = testing::captureStdout([&] { outcome.result = downloadFile(url, dest, {}, c.size); });
    if (c.error.empty()) {
      EXPECT_TRUE(outcome.result) << outcome.result.error().message;
    } else {
      ASSERT_FALSE(outcome.result);
      std::string want = c.error;
      if (const std::size_t at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, url);
      EXPECT_EQ(outcome.result.error().message, want);
    }
    if (c.saved) {
      EXPECT_TRUE(readFile(dest) == *c.saved) << "holds " << sizeOf(dest) << " bytes";
    } else {
      EXPECT_FALSE(entryType(dest)) << "a too long download stayed";
    }
    EXPECT_EQ(withoutProgress(outcome.console), c.console);
  }
}

// The destination's name is ours: whatever stands there is removed without
// being followed, so nothing outside is written or created, and a FIFO
// there cannot hold the download (a watchdog ends a hang).
TEST_F(DownloadFileTest, WhateverStandsAtDestIsReplacedNeverFollowed) {
  testing::TempDir outside;
  writeFile(outside / "theirs", "their data");
  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
  };
  const Case cases[] = {
      {"a link to a file outside",
       [&](const std::string& dest) { ASSERT_EQ(::symlink((outside / "theirs").c_str(), dest.c_str()), 0); }},
      {"a dangling link",
       [&](const std::string& dest) { ASSERT_EQ(::symlink((outside / "absent").c_str(), dest.c_str()), 0); }},
      {"a FIFO", [](const std::string& dest) { ASSERT_EQ(::mkfifo(dest.c_str(), 0644), 0); }},
      {"a folder with files",
       [](const std::string& dest) {
         ASSERT_TRUE(makeDirs(dest + "/inner", 0755));
         writeFile(dest + "/inner/f", "x");
       }},
  };
  const testing::Watchdog watchdog(60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = dir_ / "planted.bin";
    ASSERT_TRUE(removeTree(dest));
    c.plant(dest);
    const Outcome outcome = downloadReply(reply(200, "the new file"), dest);
    ASSERT_TRUE(outcome.result) << outcome.result.error().message;
    EXPECT_EQ(entryType(dest), EntryType::regular);
    EXPECT_EQ(readFile(dest), "the new file");
    EXPECT_EQ(readFile(outside / "theirs"), "their data");
    EXPECT_FALSE(entryType(outside / "absent"));
  }
}

TEST_F(DownloadFileTest, NoResponseLeavesDestUntouched) {
  TlsServer hangsUp(ca_, ServerMode::hangUpOnAccept);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"closed without a response", hangsUp.url("/file")},
      {"connection refused", "https://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()) + "/file"},
      {"not https", "http://127.0.0.1:" + std::to_string(hangsUp.port()) + "/file"},
  };
  const std::string dest = dir_ / "kept";
  const std::string absent = dir_ / "never-made";
  writeFile(dest, "previous content");
  for (const auto& [name, url] : cases) {
    SCOPED_TRACE(name);
    for (const std::string& target : {dest, absent}) {
      const Outcome outcome = download(url, target);
      ASSERT_FALSE(outcome.result);
      EXPECT_TRUE(outcome.result.error().message.starts_with("Get \"" + url + "\": "))
          << outcome.result.error().message;
      EXPECT_EQ(outcome.console, "");
    }
  }
  EXPECT_EQ(readFile(dest), "previous content");
  EXPECT_FALSE(exists(absent));
}

}  // namespace
}  // namespace virelune

namespace virelune {
namespace {

// --- pins -------------------------------------------------------------------

// A pinned download is hashed as it is written, whatever pieces the body
// comes in and however it is encoded on the way: the pin is of the bytes
// saved. A mismatch fails after the whole body has come and the progress line
// has ended, naming the URL quoted as a request error quotes it, and deletes
// `dest`, also where it held an earlier file: the one failed download that
// leaves nothing behind.
TEST_F(DownloadFileTest, PinnedDownloads) {
  const std::string body = patterned(100000);
  std::string flippedByte = body;
  flippedByte[54321] = static_cast<char>(flippedByte[54321] ^ 1);
  std::string upper = sha256Of(body);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    Reply answer;
    std::string pin;
    bool matches;
    std::string console;
    std::optional<std::string> saved;  // what `dest` holds afterwards; nullopt: there is none
    std::string before = "";           // what `dest` held before, "" for no file
    std::string urlEnd = "";           // appended to the URL's path, and as the message shows it
    std::string urlEndShown = "";
  };
  const std::string full = "\rDownloading... 100%\n";
  const std::string complete = "Download complete.\n";
  const std::vector<Case> cases = {
      {"a match", reply(200, body), sha256Of(body), true, full, body},
      {"a match in capitals", reply(200, body), upper, true, full, body},
      {"a match in pieces without a length",
       testing::replyChunked({body.substr(0, 1), body.substr(1, 70000), body.substr(70001)}), sha256Of(body), true,
       complete, body},
      {"a gzip body is pinned decoded", testing::replyGzip(body), sha256Of(body), true, complete, body},
      {"an empty body", reply(200, ""), sha256Of(""), true, complete, ""},
      {"one flipped byte", reply(200, flippedByte), sha256Of(body), false, full, std::nullopt},
      {"a gzip body pinned as sent", testing::replyGzip(body), sha256Of(testing::gzipCompress(body)), false, complete,
       std::nullopt},
      {"a body one byte short", reply(200, body.substr(0, body.size() - 1)), sha256Of(body), false, full, std::nullopt},
      {"a pin that is no hash", reply(200, body), "not a hash", false, full, std::nullopt},
      {"a mismatch over an earlier file", reply(200, flippedByte), sha256Of(body), false, full, std::nullopt,
       "an earlier download"},
      // The URL comes from the manifest: a quote in it must not end the
      // quoted text early (libcurl sends it as it is).
      {"a mismatch at a URL holding quotes", reply(200, flippedByte), sha256Of(body), false, full, std::nullopt, "",
       "/say\"hi\"", "/say\\x22hi\\x22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = dir_ / "pinned.bin";
    if (c.before.empty()) {
      (void)removeEntry(dest);
    } else {
      writeFile(dest, c.before);
    }
    const std::string path = "/pinned/" + std::to_string(++served_);
    server_.route(path + c.urlEnd, c.answer);
    const std::string url = server_.url(path + c.urlEnd);
    Outcome outcome;
    outcome.console = testing::captureStdout([&] { outcome.result = downloadFile(url, dest, c.pin); });
    if (c.matches) {
      EXPECT_TRUE(outcome.result) << outcome.result.error().message;
    } else {
      ASSERT_FALSE(outcome.result);
      EXPECT_EQ(outcome.result.error().message,
                "download failed: sha256 of \"" + server_.url(path) + c.urlEndShown + "\" does not match the manifest");
    }
    // Intermediate progress depends on timing; the last line does not.
    EXPECT_TRUE(outcome.console.ends_with(c.console)) << outcome.console;
    if (c.saved) {
      EXPECT_TRUE(readFile(dest) == *c.saved) << "dest does not hold the body";
    } else {
      EXPECT_FALSE(exists(dest)) << "a file that failed its pin is left";
    }
  }
}

// A download tells the SHA-256 of what it saved when it hashed it: with a pin,
// or when asked to (the feed check reports every file's hash); never
// otherwise, so an unpinned launcher download costs no hashing.
TEST_F(DownloadFileTest, DeliveredHashIsToldWhenTheBodyWasHashed) {
  const std::string body = patterned(70000);
  struct Case {
    std::string name;
    std::string pin;
    bool hashBody;
    std::string told;
  };
  const std::vector<Case> cases = {
      {"neither pin nor request", "", false, ""},
      {"asked, without a pin", "", true, sha256Of(body)},
      {"a matching pin", sha256Of(body), false, sha256Of(body)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/hashed/" + std::to_string(++served_);
    server_.route(path, testing::replyChunked({body.substr(0, 3), body.substr(3)}));
    Result<DownloadedFile> got;
    (void)testing::captureStdout([&] {
      got =
          downloadToFile(server_.url(path), dir_ / "hashed.bin", DownloadOptions{.pin = c.pin, .hashBody = c.hashBody});
    });
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->sha256, c.told);
  }
}

}  // namespace
}  // namespace virelune
