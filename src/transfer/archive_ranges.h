#pragma once
// Parts of an archive fetched by byte ranges into an image of it: a sparse
// file of the archive's length in which each fetched byte stands at its own
// offset, so that the one ZIP reader reads the image as it would read the
// archive, and finds nothing where nothing was fetched.
//
// Owns: while a fetch runs, the range under way and the progress line.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/cancel_flag.h"
#include "base/console.h"
#include "base/error.h"
#include "base/file_system.h"
#include "transfer/download_file.h"
#include "transfer/zip/entry_spans.h"
#include "transfer/zip/zip_directory.h"

namespace virelune {

struct RangeFetchOptions {
  // Where the progress line goes.
  ConsoleSink progress = writeConsole;
  // When raised, the request, the body read or the wait under way fails with
  // the cause "interrupted" (see HttpsOptions).
  const CancelFlag* cancel = nullptr;
};

// Creates the image of an archive of `size` bytes at `path`, as a file of
// the launcher's own (createFresh: whatever stood there is removed, never
// followed; mode 0666 before the umask), `size` bytes long and sparse: it
// takes room on the disk only as ranges are written into it.
Result<FileHandle> createArchiveImage(std::string_view path, std::uint64_t size);

// Fetches each of `spans` (within the archive, empty ones skipped) from
// `source` into `image` at its offsets, one request per span, one after
// another: "Range: bytes=<first>-<last>" with "If-Range: <the ETag>", so
// that every byte comes from the one version of the archive whose length
// and ETag the first answer gave.
//
// An answer must be a 206 of exactly the bytes asked for, with the same
// total, not encoded. Any other answer below 400 (a 200: the If-Range no
// longer holds, or the server ignores ranges; another range; a 416: the file
// is shorter now), and a body longer than the range, fail with
// ErrorKind::misfit and "server ignored the range". A range that ends early
// (a cut, a stall, a reset: ErrorKind::transient) or is answered with a
// status that says to come back (isRetriedStatus) is tried again as a
// download is (resumable_download.h: the same waits, at most
// downloadAttemptsAtMost attempts a range), from the byte it reached, with
// the same If-Range; once the attempts are spent its last error is the
// result. Any other status of 400 or more fails with
// "download failed: <status text>", a write to the image with the file
// system's error.
//
// The progress line is a download's (progress_line.h) over the bytes of all
// of `spans`: nothing is shown, and nothing is requested, when they hold no
// byte. What was written stays in the image whatever the outcome.
Result<void> fetchRanges(const RangedSource& source, std::span<const ByteSpan> spans, const FileHandle& image,
                         const RangeFetchOptions& options = {});

// The central directory of the archive at `source`, fetched into `image`
// (createArchiveImage of source.size): the archive's tail, then, when the end
// records say that the directory begins before it, the bytes from there to
// the tail; each fetch is a fetchRanges call with `options`, so each shows a
// progress line of its own.
struct FetchedDirectory {
  CentralDirectory directory;
  std::uint64_t fetchedFrom = 0;  // the image holds the archive from here to its end
};

// fetchRanges' errors, the image's read errors, and an archive whose
// directory cannot be read from what was fetched (readCentralDirectory's
// "zip: not a valid zip file", as ErrorKind::misfit: the whole archive, read
// as a whole download reads it, tells what is wrong with it).
Result<FetchedDirectory> fetchCentralDirectory(const RangedSource& source, const FileHandle& image,
                                               const RangeFetchOptions& options = {});

// Reads `image` as ReadAt reads an archive.
ReadAt imageReader(const FileHandle& image);

}  // namespace virelune
