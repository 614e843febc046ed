// Parts of an archive fetched by ranges into its image: the ranges asked,
// what a cut or stalled range does, the answers that are no range, and the
// central directory fetched with the entries it names.
#include "transfer/archive_ranges.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "support/https_fixture.h"
#include "support/nginx.h"
#include "support/ranged_file.h"
#include "support/small_disk.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"
#include "transfer/zip/zip_entry_stream.h"
#include "transfer/zip/zip_reader.h"

namespace virelune {
namespace {

using namespace std::chrono_literals;
using testing::cutAt;
using testing::endAt;
using testing::FileFault;
using testing::RangedFile;
using testing::readFile;
using testing::Reply;
using testing::responseHead;
using testing::sendBytes;
using testing::ServedAs;
using testing::ZipItem;

std::string patterned(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 % 251 + 1);
  return data;
}

std::vector<std::string> sorted(std::vector<std::string> values) {
  std::ranges::sort(values);
  return values;
}

std::string rangeOf(const ByteSpan& span) {
  return "bytes=" + std::to_string(span.first) + "-" + std::to_string(span.end - 1);
}

// What the image should hold: the archive's bytes over `spans`, zeros
// elsewhere.
std::string imageWith(const std::string& archive, const std::vector<ByteSpan>& spans) {
  std::string image(archive.size(), '\0');
  for (const ByteSpan& span : spans) image.replace(span.first, span.size(), archive.substr(span.first, span.size()));
  return image;
}

class ArchiveRangesTest : public testing::HttpsFixture {
 protected:
  // Serves `file` at a path of its own; the source as the probe gives it.
  RangedSource serve(RangedFile& file) {
    const std::string path = "/files/" + std::to_string(++served_) + ".zip";
    server_.route(path, file.handler());
    return RangedSource{server_.url(path), file.etag(), file.body().size()};
  }

  // fetchRanges into a fresh image, with the console captured.
  Result<void> fetch(const RangedSource& source, const std::vector<ByteSpan>& spans) {
    imagePath_ = dir_ / ("image-" + std::to_string(served_));
    Result<FileHandle> image = createArchiveImage(imagePath_, source.size);
    if (!image) return std::unexpected(image.error());
    Result<void> done;
    console_ = testing::captureStdout([&] { done = fetchRanges(source, spans, *image); });
    return done;
  }

  testing::TempDir dir_;
  std::string imagePath_;
  std::string console_;
  int served_ = 0;
};

// One request per span, each tied to the ETag, none with the gzip offer;
// each span's bytes land at its offsets and nothing else is written, with a
// body that announces its length or comes in chunks without one. The
// progress line is one line over all the spans.
TEST_F(ArchiveRangesTest, EachSpanIsOneRangeWrittenAtItsOffsets) {
  const std::string archive = patterned(300000);
  const std::vector<ByteSpan> spans = {{1000, 5000}, {7, 7}, {100000, 150000}, {299000, 300000}};
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    RangedFile file(archive, ServedAs{.chunked = chunked});
    const RangedSource source = serve(file);
    const Result<void> done = fetch(source, spans);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(sorted(file.ranges()), sorted({"bytes=1000-4999", "bytes=100000-149999", "bytes=299000-299999"}));
    EXPECT_EQ(file.ifRanges(), std::vector<std::string>(3, file.etag()));
    EXPECT_EQ(file.acceptEncodings(), std::vector<std::string>(3, ""));
    EXPECT_EQ(readFile(imagePath_), imageWith(archive, spans));
    EXPECT_TRUE(console_.starts_with("\rDownloading... ")) << console_;
    EXPECT_TRUE(console_.ends_with("\rDownloading... 100%\n")) << console_;
    EXPECT_EQ(console_.find('\n'), console_.size() - 1) << console_;
  }
}

// Nothing to fetch: no request and no progress line; the image is the
// archive's length, and reads as zeros.
TEST_F(ArchiveRangesTest, NoBytesNoRequest) {
  RangedFile file(patterned(1000));
  const RangedSource source = serve(file);
  const Result<void> done = fetch(source, {{5, 5}});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(file.ranges().empty());
  EXPECT_EQ(console_, "");
  EXPECT_EQ(readFile(imagePath_), std::string(1000, '\0'));
}

// A range cut, stalled, ended early in order, or answered with a status
// that says to come back is asked again from the byte it reached, with the
// same If-Range, and the image ends up whole.
TEST_F(ArchiveRangesTest, AnInterruptedRangeGoesOnFromTheByteReached) {
  const std::string archive = patterned(200000);
  const ByteSpan span{100000, 150000};
  struct Case {
    std::string name;
    std::vector<FileFault> faults;
    bool chunked;
    std::vector<std::string> ranges;
  };
  const std::vector<Case> cases = {
      {"cut", {cutAt(120000)}, false, {"bytes=100000-149999", "bytes=120000-149999"}},
      {"cut twice",
       {cutAt(120000), cutAt(140000)},
       false,
       {"bytes=100000-149999", "bytes=120000-149999", "bytes=140000-149999"}},
      {"stalled", {testing::stallAt(130000)}, false, {"bytes=100000-149999", "bytes=130000-149999"}},
      {"ended early in order", {endAt(110000)}, true, {"bytes=100000-149999", "bytes=110000-149999"}},
      {"come back later",
       {testing::answerStatus(503), testing::answerStatus(429)},
       false,
       std::vector<std::string>(3, "bytes=100000-149999")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangedFile file(archive, ServedAs{.chunked = c.chunked});
    file.plan(c.faults);
    const RangedSource source = serve(file);
    const Result<void> done = fetch(source, {span});
    file.release();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(file.ranges(), c.ranges);
    EXPECT_EQ(file.ifRanges(), std::vector<std::string>(c.ranges.size(), file.etag()));
    EXPECT_EQ(readFile(imagePath_), imageWith(archive, {span}));
  }
}

// Once the attempts are spent, the last error is the result, and it is not
// a misfit: the network failed, not the way of fetching. A status that is
// not to be retried fails at once.
TEST_F(ArchiveRangesTest, SpentAttemptsAndRefusalsFail) {
  const std::string archive = patterned(200000);
  struct Case {
    std::string name;
    std::vector<FileFault> faults;
    std::size_t requests;
    std::string error;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"five cuts",
       {cutAt(101000), cutAt(102000), cutAt(103000), cutAt(104000), cutAt(105000)},
       5,
       "unexpected EOF",
       ErrorKind::transient},
      {"five 503s", std::vector<FileFault>(5, testing::answerStatus(503)), 5,
       "download failed: 503 Service Unavailable", ErrorKind::failure},
      {"404", {testing::answerStatus(404)}, 1, "download failed: 404 Not Found", ErrorKind::failure},
      {"403", {testing::answerStatus(403)}, 1, "download failed: 403 Forbidden", ErrorKind::failure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangedFile file(archive);
    file.plan(c.faults);
    const RangedSource source = serve(file);
    const Result<void> done = fetch(source, {{100000, 150000}});
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().message.find(c.error), std::string::npos) << done.error().message;
    EXPECT_EQ(done.error().kind, c.kind);
    EXPECT_EQ(file.ranges().size(), c.requests);
  }
}

// An archive that changed between its ranges, and a host that ignores
// ranges, give a 200: a misfit, never retried, never written over the image.
TEST_F(ArchiveRangesTest, AChangedArchiveOrIgnoredRangesAreAMisfit) {
  const std::string archive = patterned(200000);
  struct Case {
    std::string name;
    ServedAs style;
    std::vector<FileFault> faults;
    std::size_t requests;
  };
  FileFault changed = testing::served();
  changed.replacement = patterned(200001);
  const std::vector<Case> cases = {
      {"changed after the first range", {}, {changed}, 2},
      {"ranges ignored", {.honourRanges = false}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangedFile file(archive, c.style);
    file.plan(c.faults);
    const RangedSource source = serve(file);
    const Result<void> done = fetch(source, {{1000, 2000}, {100000, 150000}});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "server ignored the range");
    EXPECT_EQ(done.error().kind, ErrorKind::misfit);
    EXPECT_EQ(file.ranges().size(), c.requests);
    const std::vector<ByteSpan> written =
        c.requests == 2 ? std::vector<ByteSpan>{{1000, 2000}} : std::vector<ByteSpan>{};
    EXPECT_EQ(readFile(imagePath_), imageWith(archive, written));
  }
}

// Every answer that is not exactly the range asked of that archive is a
// misfit, at once.
TEST_F(ArchiveRangesTest, AnythingButTheRangeAskedIsAMisfit) {
  const auto partial = [](std::string range, std::string body, testing::Headers extra = {}) {
    extra.emplace_back("Content-Range", std::move(range));
    extra.emplace_back("Content-Length", std::to_string(body.size()));
    return Reply{sendBytes(responseHead(206, extra) + body)};
  };
  struct Case {
    std::string name;
    Reply answer;
  };
  const std::vector<Case> cases = {
      {"200", testing::reply(200, std::string(1000, 'x'))},
      {"416", testing::reply(416, {}, {{"Content-Range", "bytes */1000"}})},
      {"another start", partial("bytes 300-999/1000", std::string(700, 'x'))},
      {"another end", partial("bytes 400-998/1000", std::string(599, 'x'))},
      {"another total", partial("bytes 400-999/1001", std::string(600, 'x'))},
      {"no Content-Range", {sendBytes(responseHead(206, {{"Content-Length", "600"}}) + std::string(600, 'x'))}},
      {"gzip-encoded", partial("bytes 400-999/1000", std::string(600, 'x'), {{"Content-Encoding", "gzip"}})},
      {"another length", partial("bytes 400-999/1000", std::string(601, 'x'))},
      {"a longer body without a length",
       {sendBytes(responseHead(206, {{"Content-Range", "bytes 400-999/1000"}, {"Transfer-Encoding", "chunked"}}) +
                  "259\r\n" + std::string(601, 'x') + "\r\n0\r\n\r\n")}},
      {"a redirect not followed", testing::reply(300, {}, {{"Location", "/elsewhere"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/odd/" + std::to_string(++served_);
    server_.route(path, c.answer);
    const Result<void> done = fetch(RangedSource{server_.url(path), "\"e\"", 1000}, {{400, 1000}});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "server ignored the range");
    EXPECT_EQ(done.error().kind, ErrorKind::misfit);
    EXPECT_EQ(server_.requestCount(path), 1);
    EXPECT_EQ(readFile(imagePath_).substr(600), std::string(400, '\0')) << "nothing past the range is written";
  }
}

// A full disk is the file system's error, at once: not a misfit, which
// would start the whole download onto the same disk, and not retried.
TEST_F(ArchiveRangesTest, AFullDiskEndsTheFetch) {
  const std::string archive = patterned(3 * 1024 * 1024);
  RangedFile file(archive);
  const RangedSource source = serve(file);
  const std::string disk = dir_ / "disk";
  ASSERT_TRUE(makeDirs(disk, 0755));
  const std::string report = dir_ / "report";
  const Result<int> status = testing::onSmallDisk(disk, "size=1m", [&] {
    Result<FileHandle> image = createArchiveImage(disk + "/setup.zip", source.size);
    if (!image) return 2;
    const std::vector<ByteSpan> spans = {{0, 2 * 1024 * 1024}};
    Result<void> done;
    (void)testing::captureStdout([&] { done = fetchRanges(source, spans, *image); });
    if (done) return 3;
    testing::writeFile(report, done.error().message);
    return done.error().kind == ErrorKind::failure ? 0 : 4;
  });
  ASSERT_TRUE(status) << status.error().message;
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == testing::cannotMountSmallDisk) {
    GTEST_SKIP() << "no small tmpfs can be mounted here (needs the right to make a mount namespace)";
  }
  ASSERT_TRUE(WIFEXITED(*status)) << "the fetch was killed";
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "2: no image, 3: the fetch succeeded, 4: not a plain failure";
  EXPECT_EQ(testing::readFile(report), "write " + disk + "/setup.zip: No space left on device");
  EXPECT_EQ(file.ranges().size(), 1u);
}

// --- the directory and its entries ---------------------------------------

std::vector<ZipItem> bundleItems(int count) {
  std::vector<ZipItem> items;
  for (int i = 0; i < count; ++i) {
    items.push_back({"Virelune.app/Contents/Resources/some-language.lproj/file-" + std::to_string(i) + ".strings",
                     patterned(3000 + i * 37), i % 2 == 0});
  }
  return items;
}

// The decoded data of entry `index` of the archive (or image) at `path`.
Result<std::string> entryData(const std::string& path, std::uint64_t index) {
  Result<ZipArchive> zip = openArchive(path);
  if (!zip) return std::unexpected(zip.error());
  Result<EntryStream> stream = openEntry(*zip, index);
  if (!stream) return std::unexpected(stream.error());
  std::string data;
  char buffer[8192];
  for (;;) {
    Result<std::size_t> got = readEntry(*stream, buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return data;
    data.append(buffer, *got);
  }
}

// The tail, then the directory before it when it is larger; the entries'
// spans then hold what the one ZIP reader needs to read those entries from
// the image, and nothing of the others.
TEST_F(ArchiveRangesTest, TheDirectoryAndTheEntriesItNames) {
  struct Case {
    std::string name;
    int entries;
    bool directoryBeforeTail;
  };
  const std::vector<Case> cases = {{"a directory larger than the tail", 1000, true},
                                   {"a small archive, all of it the tail", 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ZipItem> items = bundleItems(c.entries);
    const std::string archive = testing::zipOf(items);
    RangedFile file(archive);
    const RangedSource source = serve(file);
    imagePath_ = dir_ / ("image-" + std::to_string(served_));
    Result<FileHandle> image = createArchiveImage(imagePath_, source.size);
    ASSERT_TRUE(image) << image.error().message;
    Result<FetchedDirectory> fetched = fail("not run");
    (void)testing::captureStdout([&] { fetched = fetchCentralDirectory(source, *image); });
    ASSERT_TRUE(fetched) << fetched.error().message;
    ASSERT_EQ(fetched->directory.records.size(), items.size());
    const ByteSpan tail = archiveTail(archive.size());
    const std::uint64_t start = fetched->directory.start;
    EXPECT_EQ(start, archive.find(std::string("PK\1\2", 4)));
    if (c.directoryBeforeTail) {
      EXPECT_EQ(fetched->fetchedFrom, start);
      EXPECT_EQ(file.ranges(), (std::vector<std::string>{rangeOf(tail), rangeOf({start, tail.first})}));
    } else {
      EXPECT_EQ(fetched->fetchedFrom, 0u);
      EXPECT_EQ(file.ranges(), std::vector<std::string>{rangeOf(tail)});
    }
    if (!c.directoryBeforeTail) continue;

    const std::vector<std::size_t> needed = {3, 500, 501, 998};
    const std::vector<ByteSpan> spans = entrySpans(fetched->directory, needed, fetched->fetchedFrom);
    (void)testing::captureStdout([&] { ASSERT_TRUE(fetchRanges(source, spans, *image)); });
    for (const std::size_t index : needed) {
      Result<std::string> data = entryData(imagePath_, index);
      ASSERT_TRUE(data) << index << ": " << data.error().message;
      EXPECT_EQ(*data, items[index].data) << index;
    }
    Result<std::string> unfetched = entryData(imagePath_, 4);
    EXPECT_FALSE(unfetched) << "an entry not fetched reads as damaged";
  }
}

// A real web server's ranges and ETag, over HTTP/2: the probe ends at the
// head, and the tail, the directory and the entries come as 206s.
TEST_F(ArchiveRangesTest, AgainstNginx) {
  testing::NginxServer nginx(ca_);
  const std::vector<ZipItem> items = bundleItems(1000);
  const std::string archive = testing::zipOf(items);
  testing::writeFile(nginx.root() + "/setup.zip", archive);
  const std::string dest = dir_ / "setup.zip";

  Result<std::optional<RangedSource>> probed = fail("not run");
  (void)testing::captureStdout([&] {
    probed = downloadComponentOrRanges(DownloadIdentity{nginx.url("/setup.zip"), "2.0", "", archive.size()}, dest);
  });
  ASSERT_TRUE(probed) << probed.error().message;
  ASSERT_TRUE(*probed) << "nginx serves a static file in ranges";
  EXPECT_EQ((*probed)->size, archive.size());
  EXPECT_FALSE((*probed)->etag.starts_with("W/"));

  Result<FileHandle> image = createArchiveImage(dest, archive.size());
  ASSERT_TRUE(image) << image.error().message;
  Result<FetchedDirectory> fetched = fail("not run");
  const std::vector<std::size_t> needed = {0, 700};
  std::vector<ByteSpan> spans;
  (void)testing::captureStdout([&] {
    fetched = fetchCentralDirectory(**probed, *image);
    if (!fetched) return;
    spans = entrySpans(fetched->directory, needed, fetched->fetchedFrom);
    ASSERT_TRUE(fetchRanges(**probed, spans, *image));
  });
  ASSERT_TRUE(fetched) << fetched.error().message;
  ASSERT_EQ(spans.size(), 2u);
  for (const std::size_t index : needed) {
    Result<std::string> data = entryData(dest, index);
    ASSERT_TRUE(data) << index << ": " << data.error().message;
    EXPECT_EQ(*data, items[index].data) << index;
  }
  const std::vector<std::string> log = nginx.accessLog(5, 5s);
  EXPECT_EQ(log,
            (std::vector<std::string>{"HTTP/2.0 200 /setup.zip", "HTTP/2.0 206 /setup.zip", "HTTP/2.0 206 /setup.zip",
                                      "HTTP/2.0 206 /setup.zip", "HTTP/2.0 206 /setup.zip"}));
}

}  // namespace
}  // namespace virelune
