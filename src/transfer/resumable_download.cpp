#include "transfer/resumable_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "base/console.h"
#include "base/file_system.h"
#include "base/text.h"
#include "transfer/https/https_client.h"
#include "transfer/progress_line.h"
#include "transfer/resume_record.h"
#include "transfer/sha256.h"
#include "transfer/transfer_limits.h"

namespace virelune {
namespace {

constexpr std::size_t bufferSize = 32768;

using Clock = std::chrono::steady_clock;

// What the first answer said of the body, which every later range must
// match.
struct BodyFacts {
  std::int64_t total = -1;  // the whole body's length; -1 when not announced
  std::string validator;
  bool resumable = false;  // a later attempt may ask for the rest only
};

struct Download {
  std::string_view url;
  std::string dest;
  const DownloadOptions& options;
  std::string recordPath;  // empty when the download leaves no record
  std::optional<FileHandle> file;
  std::int64_t written = 0;
  std::optional<Sha256> hash;
  BodyFacts facts;
  std::string contentEncoding;
  ProgressLine progress;
};

// How one attempt ended.
struct AttemptEnd {
  bool complete = false;
  bool retry = false;  // a new attempt may get past `error`
  Error error = {};
  std::optional<RangedSource> ranged = {};  // the download stopped at the head
};

AttemptEnd finalFailure(Error error) { return {false, false, std::move(error)}; }

void resetHash(Download& d) {
  if (d.hash) d.hash.emplace();
}

// Drops a partial download and its record: they no longer go together.
void dropPartial(const Download& d) {
  if (!d.recordPath.empty()) (void)removeTree(d.recordPath);
  (void)removeTree(d.dest);
}

Error tooLong(const Download& d) {
  return Error{"download failed: " + quotedText(d.url) + " is longer than the manifest's " +
               std::to_string(*d.options.size) + " bytes"};
}

// The body of `response` starts the file again from its first byte, as a
// download without earlier attempts would: the file is created fresh, and
// what the answer says of the body is what later ranges must match. A
// download with a manifest line notes where it stands.
Result<void> startFresh(Download& d, const HttpsResponse& response) {
  // A length announced past the manifest's fails before anything is made:
  // what stands at the name stays as it was, unless an earlier attempt of
  // this download made it, which is of no use any more.
  if (d.options.size && response.contentLength >= 0 &&
      static_cast<std::uint64_t>(response.contentLength) > *d.options.size) {
    if (d.file) {
      d.file.reset();
      dropPartial(d);
    }
    return std::unexpected(tooLong(d));
  }
  d.file.reset();
  // The name is ours: whatever stands there goes, and it is never written
  // through.
  Result<FileHandle> file = createFresh(d.dest, O_RDWR, 0666);
  if (!file) return std::unexpected(file.error());
  d.file = std::move(*file);
  d.written = 0;
  resetHash(d);
  d.contentEncoding = response.contentEncoding;
  d.facts.total = response.contentLength;
  d.facts.validator = response.validator;
  // Resumed bytes must be the file's own, so an encoded body is never
  // resumed, whatever the encoding.
  d.facts.resumable = !response.validator.empty() && response.acceptsByteRanges && response.contentEncoding.empty() &&
                      response.contentLength > 0;
  if (d.recordPath.empty()) return {};
  if (!d.facts.resumable) {
    (void)removeTree(d.recordPath);
    return {};
  }
  // Best effort: without a record only the next start's resume is lost.
  (void)writeResumeRecord(d.recordPath,
                          ResumeRecord{*d.options.identity, response.finalUrl, d.facts.validator, d.facts.total});
  return {};
}

// Whether a 206 holds exactly the rest that was asked for.
bool holdsTheRest(const Download& d, const HttpsResponse& response) {
  if (response.status != 206 || !response.contentRange || !response.contentEncoding.empty()) return false;
  const ContentRange& range = *response.contentRange;
  return range.first == d.written && range.total == d.facts.total && range.last == d.facts.total - 1 &&
         (response.contentLength < 0 || response.contentLength == d.facts.total - d.written);
}

// The bytes of an earlier run's partial file, hashed so that the pin judges
// the whole file.
Result<void> hashExisting(Download& d) {
  if (!d.hash) return {};
  const auto buffer = std::make_unique_for_overwrite<char[]>(bufferSize);
  std::uint64_t offset = 0;
  while (offset < static_cast<std::uint64_t>(d.written)) {
    Result<std::size_t> got = readAt(*d.file, buffer.get(), bufferSize, offset);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return fail("read " + d.dest + ": " + std::string(unexpectedEof));
    const std::size_t useful =
        static_cast<std::size_t>(std::min<std::uint64_t>(*got, static_cast<std::uint64_t>(d.written) - offset));
    d.hash->update(std::string_view(buffer.get(), useful));
    offset += useful;
  }
  return {};
}

// Takes up the partial file that an earlier run left with a record for the
// same manifest line. Returns the URL that served it then, which the first
// attempt asks first. Anything that does not fit drops both, and the
// download starts from its first byte.
std::optional<std::string> takeEarlierPartial(Download& d) {
  const bool recordThere = entryType(d.recordPath).has_value();
  std::optional<ResumeRecord> record = takeResumeRecord(d.recordPath);
  if (!record) {
    if (recordThere) dropPartial(d);
    return std::nullopt;
  }
  if (record->line != *d.options.identity) {
    dropPartial(d);
    return std::nullopt;
  }
  // Only a regular file is continued: never through a link, never a FIFO
  // or device that could block or swallow the bytes.
  Result<FileHandle> file = openFile(d.dest, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  const auto usable = [&]() -> bool {
    if (!file) return false;
    const Result<mode_t> mode = fileMode(*file);
    const Result<std::uint64_t> size = fileSize(*file);
    // A complete length is refused too: its record should have gone with
    // the end of the download, so nothing vouches for its last bytes.
    if (!mode || !S_ISREG(*mode) || !size || *size == 0 || *size >= static_cast<std::uint64_t>(record->length)) {
      return false;
    }
    d.written = static_cast<std::int64_t>(*size);
    d.file = std::move(*file);
    return hashExisting(d).has_value() && ::lseek(d.file->fd(), 0, SEEK_END) == d.written;
  };
  if (!usable()) {
    d.file.reset();
    d.written = 0;
    resetHash(d);
    dropPartial(d);
    return std::nullopt;
  }
  d.facts = BodyFacts{record->length, record->validator, true};
  return record->finalUrl;
}

// Streams the body of `response` onto the file.
AttemptEnd pumpBody(Download& d, HttpsResponse& response) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(bufferSize);
  for (;;) {
    const BodyRead read = readBody(response, std::span<char>(buffer.get(), bufferSize));
    if (read.count > 0) {
      // The bytes past the manifest's length are never written: a host
      // that sends without end fills no disk.
      if (d.options.size && read.count > *d.options.size - static_cast<std::uint64_t>(d.written)) {
        d.file.reset();
        dropPartial(d);
        return finalFailure(tooLong(d));
      }
      if (auto wrote = writeAll(*d.file, std::string_view(buffer.get(), read.count)); !wrote) {
        return finalFailure(wrote.error());
      }
      if (d.hash) d.hash->update(std::string_view(buffer.get(), read.count));
      d.written += static_cast<std::int64_t>(read.count);
      showProgress(d.progress, d.written, d.facts.total);
    }
    if (read.outcome == BodyRead::Outcome::end) {
      // A body that ends short of the manifest's length is a cut transfer,
      // whatever the response announced; the server says it is whole, so
      // neither a retry nor the next start could resume it.
      if (d.options.size && static_cast<std::uint64_t>(d.written) < *d.options.size) {
        if (!d.recordPath.empty()) (void)removeTree(d.recordPath);
        return finalFailure(Error{std::string(unexpectedEof)});
      }
      return {true, false, {}};
    }
    if (read.outcome == BodyRead::Outcome::failed) {
      return {false, read.error.kind == ErrorKind::transient, read.error};
    }
  }
}

// Whether `response`, the first answer of a download that wants ranges,
// lets its file be fetched in ranges instead. Only while nothing is written:
// bytes already on the disk (an earlier run's, or an earlier attempt's)
// make it the whole download.
bool servesRanges(const Download& d, const HttpsResponse& response) {
  if (!d.options.rangesWanted || d.file) return false;
  // Ranges of an encoded body would be the encoding's bytes, not the file's.
  if (response.status != 200 || !response.acceptsByteRanges || response.etag.empty() ||
      !response.contentEncoding.empty() || response.contentLength <= 0) {
    return false;
  }
  // A length other than the manifest's is judged as the whole download
  // judges it.
  return !d.options.size || *d.options.size == static_cast<std::uint64_t>(response.contentLength);
}

// One request and its body. `earlierUrl`, when given, is asked first for
// the rest of an earlier run's partial file; the manifest's URL is asked
// when it does not give exactly that.
AttemptEnd attempt(Download& d, const std::optional<std::string>& earlierUrl) {
  const bool ranged = d.file && d.written > 0 && d.facts.resumable;
  HttpsOptions http{d.options.cancel};
  if (ranged) http.range = RangeRequest{d.written, d.facts.validator};
  Result<HttpsResponse> response = fail("no request made");
  if (ranged && earlierUrl) {
    response = httpsGet(*earlierUrl, http);
    if (!response || !holdsTheRest(d, *response)) response = httpsGet(d.url, http);
  } else {
    response = httpsGet(d.url, http);
  }
  if (!response) return {false, response.error().kind == ErrorKind::transient, response.error()};
  const int status = response->status;
  if (isRetriedStatus(status)) return {false, true, Error{"download failed: " + response->statusText}};
  if (ranged && (status == 416 || status == 206)) {
    if (!holdsTheRest(d, *response)) {
      // The server's copy cannot continue this one: the next start must
      // begin again rather than meet the same answer.
      (void)removeTree(d.recordPath);
      return finalFailure(Error{"download failed: " + quotedText(d.url) + " did not resume at byte " +
                                std::to_string(d.written) + " (" + response->statusText + ")"});
    }
  } else if (status >= 400) {
    return finalFailure(Error{"download failed: " + response->statusText});
  } else if (servesRanges(d, *response)) {
    // The body is never read: dropping the response closes it.
    return {false,
            false,
            {},
            RangedSource{response->finalUrl, response->etag, static_cast<std::uint64_t>(response->contentLength)}};
  } else if (auto started = startFresh(d, *response); !started) {
    return finalFailure(started.error());
  }
  return pumpBody(d, *response);
}

}  // namespace

bool waitBeforeRetry(int attempt, const CancelFlag* cancel) {
  const auto until = Clock::now() + firstRetryWait() * (1 << (attempt - 1));
  while (Clock::now() < until) {
    if (cancelRequested(cancel)) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
  }
  return !cancelRequested(cancel);
}

bool isRetriedStatus(int status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

Result<DownloadedFile> downloadWithRetries(std::string_view url, std::string_view dest,
                                           const DownloadOptions& options) {
  Download d{url, std::string(dest), options, {}, {}, 0, {}, {}, {}, ProgressLine{options.progress}};
  // Hashed on the way to the disk, so checking a pin costs no second read.
  if (!options.pin.empty() || options.hashBody) d.hash.emplace();
  std::optional<std::string> earlierUrl;
  if (options.identity) {
    d.recordPath = resumeRecordPath(dest);
    earlierUrl = takeEarlierPartial(d);
  }
  for (int tried = 0;; ++tried) {
    if (tried > 0 && !waitBeforeRetry(tried, options.cancel)) return fail(cancelledCause);
    AttemptEnd end = attempt(d, earlierUrl);
    earlierUrl.reset();
    if (end.ranged) return DownloadedFile{0, {}, {}, std::move(end.ranged)};
    if (end.complete) break;
    if (!end.retry || tried + 1 == downloadAttemptsAtMost) return std::unexpected(std::move(end.error));
  }
  endProgress(d.progress, d.facts.total > 0);
  // Before the file is used: a record beside a finished file would resume
  // what needs no resume.
  if (!d.recordPath.empty()) (void)removeTree(d.recordPath);
  DownloadedFile delivered{d.written, d.contentEncoding, {}, {}};
  if (!d.hash) return delivered;
  const Sha256Digest digest = d.hash->finish();
  if (!options.pin.empty() && !sameDigest(options.pin, digest)) {
    // The one failed download whose file does not stay for the next attempt:
    // a file known to be wrong is worth nothing, and it may be large. Its
    // removal never changes the result.
    d.file.reset();
    (void)removeEntry(dest);
    return fail("download failed: sha256 of " + quotedText(url) + " does not match the manifest");
  }
  delivered.sha256 = toHex(digest);
  return delivered;
}

}  // namespace virelune
