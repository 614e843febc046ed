// A component's request that stops at its head when the host can serve the
// archive in ranges, and is the whole download, unchanged, otherwise.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "support/https_fixture.h"
#include "support/ranged_file.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "transfer/download_file.h"
#include "transfer/resume_record.h"

namespace virelune {

void PrintTo(const RangedSource& source, std::ostream* out) {
  *out << "{" << source.url << ", " << source.etag << ", " << source.size << "}";
}

namespace {

using testing::RangedFile;
using testing::readFile;
using testing::ServedAs;

std::string patterned(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 % 251);
  return data;
}

class RangedProbeTest : public testing::HttpsFixture {
 protected:
  testing::TempDir dir_;
};

TEST_F(RangedProbeTest, RangedOnlyWhenTheAnswerFitsElseTheWholeDownload) {
  const std::string body = patterned(100000);
  struct Case {
    std::string name;
    ServedAs style;
    std::optional<std::uint64_t> size;  // the line's length
    bool redirected = false;
    bool ranged = false;
    std::string error = {};  // of the whole download, "" for none
  };
  const std::vector<Case> cases = {
      {"ranges, a strong ETag, a length", {}, std::nullopt, false, true},
      {"and the manifest's length", {}, body.size(), false, true},
      {"through a redirect", {}, std::nullopt, true, true},
      {"no Accept-Ranges", {.acceptRanges = false}, std::nullopt},
      {"a weak ETag", {.etag = ServedAs::Etag::weak}, std::nullopt},
      {"Last-Modified without an ETag", {.etag = ServedAs::Etag::none}, std::nullopt},
      {"gzip-encoded", {.gzip = true}, std::nullopt},
      {"no length", {.chunked = true}, std::nullopt},
      {"longer than the manifest's length", {}, body.size() - 1, false, false, "is longer than the manifest's"},
      {"shorter than the manifest's length", {}, body.size() + 1, false, false, "unexpected EOF"},
  };
  int served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangedFile file(body, c.style);
    const std::string path = "/files/" + std::to_string(++served) + "/setup.zip";
    server_.route(path, file.handler());
    std::string url = server_.url(path);
    if (c.redirected) {
      server_.route(path + "-moved", testing::replyRedirect(302, url));
      url += "-moved";
    }
    const std::string dest = dir_ / ("setup-" + std::to_string(served) + ".zip");
    Result<std::optional<RangedSource>> got = fail("not run");
    const std::string console = testing::captureStdout([&] {
      got = downloadComponentOrRanges(DownloadIdentity{url, "2.0", "", c.size}, dest);
    });

    // One request either way: a host without ranges sees today's request.
    EXPECT_EQ(file.ranges(), std::vector<std::string>{""});
    EXPECT_EQ(file.acceptEncodings(), std::vector<std::string>{"gzip"});
    EXPECT_FALSE(entryType(resumeRecordPath(dest))) << "no note is left";
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message.find(c.error), std::string::npos) << got.error().message;
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    if (c.ranged) {
      ASSERT_TRUE(*got);
      EXPECT_EQ(**got, (RangedSource{server_.url(path), file.etag(), body.size()}));
      EXPECT_FALSE(entryType(dest)) << "nothing is written";
      EXPECT_EQ(console, "");
    } else {
      EXPECT_EQ(*got, std::nullopt);
      EXPECT_EQ(readFile(dest), body);
      EXPECT_TRUE(
          console.ends_with(c.style.chunked || c.style.gzip ? "Download complete.\n" : "\rDownloading... 100%\n"))
          << console;
    }
  }
}

// An earlier run's partial download with a note for the same line is
// resumed, as a component download resumes it, even from a host that
// serves ranges.
TEST_F(RangedProbeTest, BytesAlreadyWrittenMakeItTheWholeDownload) {
  const std::string body = patterned(100000);
  RangedFile file(body);
  server_.route("/setup.zip", file.handler());
  const DownloadIdentity line{server_.url("/setup.zip"), "2.0", "", body.size()};

  const std::string earlier = dir_ / "earlier.zip";
  testing::writeFile(earlier, body.substr(0, 40000));
  ASSERT_TRUE(writeResumeRecord(resumeRecordPath(earlier),
                                ResumeRecord{line, line.url, file.etag(), static_cast<std::int64_t>(body.size())}));
  Result<std::optional<RangedSource>> resumed = fail("not run");
  (void)testing::captureStdout([&] { resumed = downloadComponentOrRanges(line, earlier); });
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(*resumed, std::nullopt);
  EXPECT_EQ(readFile(earlier), body);
  EXPECT_EQ(file.ranges(), std::vector<std::string>{"bytes=40000-"});

  // A status that says to come back wrote nothing: the answer after it
  // decides.
  file.plan({testing::answerStatus(503)});
  const std::string later = dir_ / "later.zip";
  Result<std::optional<RangedSource>> retried = fail("not run");
  (void)testing::captureStdout([&] { retried = downloadComponentOrRanges(line, later); });
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_TRUE(*retried);
  EXPECT_FALSE(entryType(later));
}

}  // namespace
}  // namespace virelune
