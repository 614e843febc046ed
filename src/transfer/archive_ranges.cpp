#include "transfer/archive_ranges.h"

#include <fcntl.h>

#include <memory>
#include <string>

#include "transfer/https/https_client.h"
#include "transfer/progress_line.h"
#include "transfer/resumable_download.h"

namespace virelune {
namespace {

constexpr std::size_t bufferSize = 32768;

// One fetchRanges call: what it asks of, where it writes, and the progress
// over all of its spans.
struct RangeFetch {
  const RangedSource& source;
  const FileHandle& image;
  const RangeFetchOptions& options;
  std::int64_t total = 0;
  std::int64_t done = 0;
  ProgressLine progress;
  // One connection for every range, where the server keeps it open.
  ConnectionShare connections = {};
};

// How one request for a span ended.
struct RangeEnd {
  bool complete = false;
  bool retry = false;  // a new attempt may get past `error`
  Error error = {};
};

RangeEnd rangeFailure(Error error) { return {false, false, std::move(error)}; }

Error ignoredRange() { return Error{"server ignored the range", ErrorKind::misfit}; }

// Whether `response` holds exactly [from, end) of the archive the source
// named, as the file's own bytes.
bool holdsExactly(const HttpsResponse& response, const RangeFetch& f, std::uint64_t from, std::uint64_t end) {
  if (response.status != 206 || !response.contentRange || !response.contentEncoding.empty()) return false;
  const ContentRange& range = *response.contentRange;
  return static_cast<std::uint64_t>(range.first) == from && static_cast<std::uint64_t>(range.last) == end - 1 &&
         static_cast<std::uint64_t>(range.total) == f.source.size &&
         (response.contentLength < 0 || static_cast<std::uint64_t>(response.contentLength) == end - from);
}

// One request for the rest of `span` from `reached` on, written into the
// image as it comes; `reached` moves with every byte written.
RangeEnd fetchOnce(RangeFetch& f, const ByteSpan& span, std::uint64_t& reached) {
  const HttpsOptions http{
      f.options.cancel,
      RangeRequest{static_cast<std::int64_t>(reached), f.source.etag, static_cast<std::int64_t>(span.end - 1)},
      &f.connections};
  Result<HttpsResponse> response = httpsGet(f.source.url, http);
  if (!response) return {false, response.error().kind == ErrorKind::transient, response.error()};
  const int status = response->status;
  if (isRetriedStatus(status)) return {false, true, Error{"download failed: " + response->statusText}};
  // A 416 says the range lies past the file's end: the file is another one.
  if (status >= 400 && status != 416) return rangeFailure(Error{"download failed: " + response->statusText});
  if (!holdsExactly(*response, f, reached, span.end)) return rangeFailure(ignoredRange());

  const auto buffer = std::make_unique_for_overwrite<char[]>(bufferSize);
  for (;;) {
    const BodyRead read = readBody(*response, std::span<char>(buffer.get(), bufferSize));
    if (read.count > 0) {
      // Bytes past the range would land on another part of the image.
      if (read.count > span.end - reached) return rangeFailure(ignoredRange());
      if (auto wrote = writeAllAt(f.image, std::string_view(buffer.get(), read.count), reached); !wrote) {
        return rangeFailure(wrote.error());
      }
      reached += read.count;
      f.done += static_cast<std::int64_t>(read.count);
      showProgress(f.progress, f.done, f.total);
    }
    if (read.outcome == BodyRead::Outcome::end) {
      // A body without a length (chunked) can end in order short of the
      // range: the rest is asked for again, as for a cut.
      if (reached < span.end) return {false, true, Error{std::string(unexpectedEof), ErrorKind::transient}};
      return {true, false, {}};
    }
    if (read.outcome == BodyRead::Outcome::failed) return {false, read.error.kind == ErrorKind::transient, read.error};
  }
}

Result<void> fetchSpan(RangeFetch& f, const ByteSpan& span) {
  std::uint64_t reached = span.first;
  for (int tried = 0;; ++tried) {
    if (tried > 0 && !waitBeforeRetry(tried, f.options.cancel)) return fail(cancelledCause);
    RangeEnd end = fetchOnce(f, span, reached);
    if (end.complete) return {};
    if (!end.retry || tried + 1 == downloadAttemptsAtMost) return std::unexpected(std::move(end.error));
  }
}

}  // namespace

Result<FileHandle> createArchiveImage(std::string_view path, std::uint64_t size) {
  Result<FileHandle> image = createFresh(path, O_RDWR, 0666);
  if (!image) return std::unexpected(image.error());
  if (auto sized = setFileLength(*image, size); !sized) return std::unexpected(sized.error());
  return image;
}

Result<void> fetchRanges(const RangedSource& source, std::span<const ByteSpan> spans, const FileHandle& image,
                         const RangeFetchOptions& options) {
  RangeFetch f{source, image, options, 0, 0, ProgressLine{options.progress}};
  for (const ByteSpan& span : spans) {
    if (span.end > span.first) f.total += static_cast<std::int64_t>(span.size());
  }
  if (f.total == 0) return {};
  for (const ByteSpan& span : spans) {
    if (span.end <= span.first) continue;
    if (auto fetched = fetchSpan(f, span); !fetched) return fetched;
  }
  endProgress(f.progress, true);
  return {};
}

ReadAt imageReader(const FileHandle& image) {
  return [&image](unsigned char* into, std::size_t length, std::uint64_t offset) {
    return readAt(image, into, length, offset);
  };
}

Result<FetchedDirectory> fetchCentralDirectory(const RangedSource& source, const FileHandle& image,
                                               const RangeFetchOptions& options) {
  const ByteSpan tail = archiveTail(source.size);
  if (auto fetched = fetchRanges(source, std::span(&tail, 1), image, options); !fetched) {
    return std::unexpected(fetched.error());
  }
  const ReadAt read = imageReader(image);
  std::uint64_t fetchedFrom = tail.first;
  Result<std::optional<ByteSpan>> before = directorySpan(read, source.size, fetchedFrom);
  if (before && *before) {
    if (auto fetched = fetchRanges(source, std::span(&**before, 1), image, options); !fetched) {
      return std::unexpected(fetched.error());
    }
    fetchedFrom = (*before)->first;
  }
  Result<CentralDirectory> directory =
      before ? readCentralDirectory(read, source.size) : Result<CentralDirectory>(std::unexpected(before.error()));
  if (!directory) {
    Error error = std::move(directory.error());
    if (error.message == notZipError) error.kind = ErrorKind::misfit;
    return std::unexpected(std::move(error));
  }
  return FetchedDirectory{std::move(*directory), fetchedFrom};
}

}  // namespace virelune
