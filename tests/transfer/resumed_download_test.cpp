// The attempts of one download against a scripted server: what a resumed
// request carries, and the answers to it that end the download.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "support/https_fixture.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"
#include "transfer/download_file.h"
#include "transfer/https/byte_range.h"
#include "transfer/resume_record.h"

namespace virelune {
namespace {

using testing::Headers;
using testing::HttpRequest;
using testing::readFile;
using testing::Reply;
using testing::responseHead;
using testing::sendBytes;

const std::string etag = "\"abc-1000\"";

std::string patterned(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 % 251);
  return data;
}

// The first answer: 1000 bytes announced with a validator and ranges, cut
// after the first 400.
Reply cutResumable() {
  return {sendBytes(responseHead(200, {{"ETag", etag}, {"Accept-Ranges", "bytes"}, {"Content-Length", "1000"}}) +
                    patterned(1000).substr(0, 400)),
          testing::hangUp()};
}

class ResumedDownloadTest : public testing::HttpsFixture {
 protected:
  // Serves `answers` in turn at a path of its own (the last one again once
  // they run out) and downloads it.
  Result<void> download(std::vector<Reply> answers, const std::string& dest, DownloadOptions options = {}) {
    path_ = "/file/" + std::to_string(++served_);
    server_.route(path_, [answers, count = std::make_shared<std::size_t>(0)](const HttpRequest&) {
      return answers[std::min((*count)++, answers.size() - 1)];
    });
    Result<void> result;
    console_ = testing::captureStdout([&] {
      if (options.identity) options.identity->url = server_.url(path_);
      Result<DownloadedFile> got = downloadToFile(server_.url(path_), dest, options);
      result = got ? Result<void>() : Result<void>(std::unexpected(got.error()));
    });
    return result;
  }

  std::vector<HttpRequest> requests() const {
    std::vector<HttpRequest> mine;
    for (const HttpRequest& request : server_.requests()) {
      if (request.path() == path_) mine.push_back(request);
    }
    return mine;
  }

  testing::TempDir dir_;
  std::string path_;
  std::string console_;
  int served_ = 0;
};

// The retry asks for the rest only: Range and If-Range in place of the gzip
// offer, and no other header of the launcher's own; a 206 of exactly that
// range completes the file.
TEST_F(ResumedDownloadTest, TheRetryAsksForTheRestOnly) {
  const std::string dest = dir_ / "file";
  const std::string rest = patterned(1000).substr(400);
  const Result<void> done = download(
      {cutResumable(),
       {sendBytes(
           responseHead(206, {{"ETag", etag}, {"Content-Range", "bytes 400-999/1000"}, {"Content-Length", "600"}}) +
           rest)}},
      dest);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(readFile(dest), patterned(1000));
  // One progress line across both attempts, never ended between them, with
  // the whole file's percentage; how many percentages it showed on the way
  // depends on the clock (one at most each 200 ms), not on the data.
  EXPECT_TRUE(console_.starts_with("\rDownloading... ")) << console_;
  EXPECT_TRUE(console_.ends_with("\rDownloading... 100%\n")) << console_;
  EXPECT_EQ(console_.find('\n'), console_.size() - 1) << console_;
  const std::vector<HttpRequest> sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Accept-Encoding"), "gzip");
  EXPECT_EQ(sent[0].header("Range"), std::nullopt);
  EXPECT_EQ(sent[1].header("Range"), "bytes=400-");
  EXPECT_EQ(sent[1].header("If-Range"), etag);
  EXPECT_EQ(sent[1].header("Accept-Encoding"), std::nullopt);
  std::vector<std::string> names;
  for (const auto& [name, value] : sent[1].headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Range", "If-Range"}));
}

// A range other than the one asked for, or none at all, ends the download
// with an error naming the URL; the partial file stays as it was.
TEST_F(ResumedDownloadTest, AnotherRangeEndsTheDownload) {
  struct Case {
    std::string name;
    Reply answer;
    std::string status;
  };
  const auto partial = [](std::string range, std::string length, Headers extra = {}) {
    extra.emplace_back("Content-Range", std::move(range));
    extra.emplace_back("Content-Length", length);
    return Reply{sendBytes(responseHead(206, extra) + std::string(std::stoul(length), 'x'))};
  };
  const std::vector<Case> cases = {
      {"416", testing::reply(416, {}, {{"Content-Range", "bytes */1000"}}), "416 Requested Range Not Satisfiable"},
      {"another start", partial("bytes 0-999/1000", "1000"), "206 Partial Content"},
      {"another total", partial("bytes 400-1099/1100", "700"), "206 Partial Content"},
      {"a shorter end", partial("bytes 400-899/1000", "500"), "206 Partial Content"},
      {"no Content-Range", Reply{sendBytes(responseHead(206, {{"Content-Length", "600"}}) + std::string(600, 'x'))},
       "206 Partial Content"},
      {"gzip-encoded", partial("bytes 400-999/1000", "600", {{"Content-Encoding", "gzip"}}), "206 Partial Content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = dir_ / ("file-" + c.name);
    const Result<void> done = download({cutResumable(), c.answer}, dest);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message,
              "download failed: \"" + server_.url(path_) + "\" did not resume at byte 400 (" + c.status + ")");
    EXPECT_EQ(readFile(dest), patterned(1000).substr(0, 400));
    EXPECT_EQ(requests().size(), 2u);
  }
}

// Resumed bytes are the file's own: a download whose first answer was
// gzip-encoded, or that lacked a strong validator or Accept-Ranges, starts
// again from its first byte, with the gzip offer, as a request of its own.
TEST_F(ResumedDownloadTest, WhatCannotBeResumedStartsAgain) {
  const std::string body = patterned(1000);
  const std::string gzipped = testing::gzipCompress(body);
  struct Case {
    std::string name;
    Reply first;
  };
  const std::vector<Case> cases = {
      {"gzip-encoded",
       {sendBytes(responseHead(200, {{"ETag", etag},
                                     {"Accept-Ranges", "bytes"},
                                     {"Content-Encoding", "gzip"},
                                     {"Content-Length", std::to_string(gzipped.size())}}) +
                  gzipped.substr(0, 10)),
        testing::hangUp()}},
      {"a weak ETag",
       {sendBytes(responseHead(200, {{"ETag", "W/" + etag}, {"Accept-Ranges", "bytes"}, {"Content-Length", "1000"}}) +
                  body.substr(0, 400)),
        testing::hangUp()}},
      {"no Accept-Ranges",
       {sendBytes(responseHead(200, {{"ETag", etag}, {"Content-Length", "1000"}}) + body.substr(0, 400)),
        testing::hangUp()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = dir_ / ("file-" + c.name);
    const Result<void> done = download({c.first, testing::reply(200, body)}, dest);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(readFile(dest), body);
    const std::vector<HttpRequest> sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("Range"), std::nullopt);
    EXPECT_EQ(sent[1].header("If-Range"), std::nullopt);
    EXPECT_EQ(sent[1].header("Accept-Encoding"), "gzip");
  }
}

// The manifest's length holds for every attempt: a retry whose answer
// announces more fails at once and removes the partial file and its note;
// one that fits completes the file.
TEST_F(ResumedDownloadTest, EveryAttemptIsHeldToTheManifestsLength) {
  DownloadOptions options;
  options.size = 1000;
  options.identity = DownloadIdentity{"", "2.0", "", 1000};
  const std::string longer = dir_ / "longer";
  const Result<void> refused = download({cutResumable(), testing::reply(200, patterned(1200))}, longer, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "download failed: \"" + server_.url(path_) + "\" is longer than the manifest's 1000 bytes");
  EXPECT_FALSE(exists(longer));
  EXPECT_FALSE(entryType(resumeRecordPath(longer)));

  const std::string fits = dir_ / "fits";
  const Result<void> done = download(
      {cutResumable(),
       {sendBytes(
           responseHead(206, {{"ETag", etag}, {"Content-Range", "bytes 400-999/1000"}, {"Content-Length", "600"}}) +
           patterned(1000).substr(400))}},
      fits, options);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(readFile(fits), patterned(1000));
  EXPECT_FALSE(entryType(resumeRecordPath(fits))) << "a finished download leaves no note";
}

// --- the pieces ----------------------------------------------------------------

TEST(ContentRange, Parse) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> first, last, total;
  };
  const std::vector<Case> cases = {
      {"bytes 0-9/10", 0, 9, 10},
      {"BYTES 400-999/1000", 400, 999, 1000},
      {"bytes 5-4/10", {}, {}, {}},
      {"bytes 0-10/10", {}, {}, {}},
      {"bytes */10", {}, {}, {}},
      {"bytes 0-9/*", {}, {}, {}},
      {"items 0-9/10", {}, {}, {}},
      {"bytes -1-9/10", {}, {}, {}},
      {"bytes 0-9/99999999999999999999", {}, {}, {}},
      {"bytes 0-9/10 ", {}, {}, {}},
      {"", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ContentRange> range = parseContentRange(c.text);
    ASSERT_EQ(range.has_value(), c.first.has_value());
    if (!range) continue;
    EXPECT_EQ(range->first, *c.first);
    EXPECT_EQ(range->last, *c.last);
    EXPECT_EQ(range->total, *c.total);
  }
}

TEST(ResumeRecord, ReadsBackWhatItWrote) {
  const ResumeRecord record{{"https://h/x", "2.0", "ab12", 1000}, "https://cdn/x?sig=1", "\"e\"", 1000};
  const std::optional<ResumeRecord> read = parseResumeRecord(formatResumeRecord(record));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->line, record.line);
  EXPECT_EQ(read->finalUrl, record.finalUrl);
  EXPECT_EQ(read->validator, record.validator);
  EXPECT_EQ(read->length, record.length);
}

// Anything but a whole record of the format is no record.
TEST(ResumeRecord, RefusesWhatIsNotOne) {
  const std::string good = formatResumeRecord({{"https://h/x", "2.0", "", {}}, "https://h/x", "\"e\"", 1000});
  const auto replaced = [&](std::string from, std::string to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"torn", good.substr(0, good.size() - 1)},
      {"another format", replaced("virelune-resume 1", "virelune-resume 2")},
      {"a repeated field", good + "pin x\n"},
      {"an unknown field", good + "colour red\n"},
      {"no validator", replaced("validator \"e\"", "validator ")},
      {"a zero length", replaced("length 1000", "length 0")},
      {"a length not a number", replaced("length 1000", "length 1e3")},
      {"a control byte", replaced("version 2.0", "version 2.0\r")},
      {"a field missing", replaced("size \n", "")},
      {"a size not a number", replaced("size \n", "size ten\n")},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parseResumeRecord(text));
  }
}

// A record is taken only from a regular file; anything else at its name is
// removed, a link as a link.
TEST(ResumeRecord, TakenOnlyFromARegularFile) {
  testing::TempDir dir;
  const std::string good = formatResumeRecord({{"https://h/x", "2.0", "", {}}, "https://h/x", "\"e\"", 1000});
  const std::string path = dir / "f.resume";
  testing::writeFile(path, good);
  EXPECT_TRUE(takeResumeRecord(path));
  EXPECT_TRUE(exists(path)) << "a record that serves stays until the download ends";

  testing::writeFile(dir / "target", good);
  ASSERT_TRUE(removeEntry(path));
  ASSERT_EQ(::symlink((dir / "target").c_str(), path.c_str()), 0);
  EXPECT_FALSE(takeResumeRecord(path));
  EXPECT_FALSE(entryType(path));
  EXPECT_EQ(readFile(dir / "target"), good);

  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(takeResumeRecord(path));
  EXPECT_FALSE(entryType(path));

  ASSERT_TRUE(makeDirs(path + "/inside", 0755));
  EXPECT_FALSE(takeResumeRecord(path));
  EXPECT_FALSE(entryType(path));

  EXPECT_FALSE(takeResumeRecord(path));  // nothing there
}

}  // namespace
}  // namespace virelune
