#pragma once
// Streams one URL into a local file, with a progress line on the console.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel_flag.h"
#include "base/console.h"
#include "base/error.h"
#include "transfer/resume_record.h"

namespace virelune {

// Fetches `url` and writes its body to `dest`, created fresh (createFresh:
// whatever stood at the name is removed, never followed; mode 0666 before
// the umask) once the server answered with a status below 400.
// Prints "\rDownloading... N%" at most every 200 ms while a length is known,
// then "\rDownloading... 100%\n", or "Download complete.\n" without a length.
// A status of 400 or more fails with "download failed: <status text>". A
// download that ends early is tried again, resuming where the server allows
// it (resumable_download.h); the progress line runs on over the attempts,
// and the last attempt's error is the result. Apart from a pin mismatch
// (below), a body longer than the manifest's length, and a partial file
// whose resume note does not fit (DownloadOptions' identity), nothing is
// deleted on failure: `dest` keeps what was written.
//
// With a `pin` (64 hex digits, either case), the bytes are hashed with
// SHA-256 as they are written, and once the body has ended and the progress
// line is complete a different hash fails the download with
// `download failed: sha256 of "<url>" does not match the manifest` (the URL
// quoted as in a request error, see quotedText) and deletes `dest`: the one
// failure that leaves no file behind.
//
// With a `size` (the manifest's length), the download fails as soon as the
// body would go past it, before the extra bytes are written, with
// `download failed: "<url>" is longer than the manifest's <size> bytes`
// (at once, before `dest` is made, when the response announces a longer
// body); a too long file is removed, as a mismatched one is. A body that ends
// short of it fails as a cut transfer does ("unexpected EOF").
Result<void> downloadFile(std::string_view url, std::string_view dest, std::string_view pin = {},
                          std::optional<std::uint64_t> size = std::nullopt);

// An archive that its host serves in byte ranges, as the answer to a plain
// GET showed: every range is asked of `url` and tied to `etag` (If-Range),
// so that all of them come from one version of the file.
struct RangedSource {
  std::string url;         // the URL that answered, after the redirects followed
  std::string etag;        // its strong ETag
  std::uint64_t size = 0;  // the whole archive's length

  bool operator==(const RangedSource&) const = default;
};

// How a download other than the launcher's own runs.
struct DownloadOptions {
  // Where the progress text goes.
  ConsoleSink progress = writeConsole;
  // When raised, the request or the body read under way fails with the
  // cause "interrupted" (see HttpsOptions).
  const CancelFlag* cancel = nullptr;
  // The SHA-256 the body must have, as downloadFile's `pin`; empty for none.
  std::string_view pin = {};
  // Hashes the body as it is written even without a pin, to tell its
  // SHA-256 (a pin always does).
  bool hashBody = false;
  // The length the body must have (the manifest's "size:"); none for no
  // bound. The download fails as soon as the body would go past it, before
  // the extra bytes are written, with `download failed: "<url>" is longer
  // than the manifest's <size> bytes` (at once when a response announces a
  // longer body), and the file is removed; a body that ends short of it
  // fails as a cut one does ("unexpected EOF"). Every attempt is held to it.
  std::optional<std::uint64_t> size = std::nullopt;
  // The manifest line this downloads. With one, "<dest>.resume" notes the
  // download while it runs (resume_record.h), and a partial `dest` that an
  // earlier run left with a note for the very same line is resumed; a note
  // for anything else is removed with the partial file. A finished download
  // removes its note before it returns.
  std::optional<DownloadIdentity> identity = {};
  // Stops at the head of an answer whose file can be fetched in ranges
  // instead (DownloadedFile's `ranged`): a 200 with Accept-Ranges: bytes, a
  // strong ETag, no Content-Encoding and a length, the manifest's when
  // `size` gives one, before any byte of the download is written. Any other
  // answer, and every answer once a byte is written (an earlier run's
  // partial file resumed above all), is downloaded as without it.
  bool rangesWanted = false;
};

// What a download delivered.
struct DownloadedFile {
  std::int64_t size = 0;        // bytes written to `dest`
  std::string contentEncoding;  // the response's Content-Encoding, "" when none
  std::string sha256;           // of what was written, in lower-case hex, when hashed
  // With rangesWanted, the host that serves the file in ranges; then
  // nothing was written, no progress line shown and no "<dest>.resume" left.
  std::optional<RangedSource> ranged = {};
};

// downloadFile of a component: the download of manifest line `line` (its URL,
// pin and size), resumed across runs as DownloadOptions' identity says.
Result<void> downloadComponent(const DownloadIdentity& line, std::string_view dest);

// downloadComponent's request, which ends at its head when the host can
// serve the archive in ranges (DownloadOptions' rangesWanted): then the
// result is that source, and nothing was written. Otherwise it is none, and
// the answer was the whole download, exactly as downloadComponent makes it
// (no further request), with its errors.
Result<std::optional<RangedSource>> downloadComponentOrRanges(const DownloadIdentity& line, std::string_view dest);

// downloadFile with `options`, telling what was delivered.
Result<DownloadedFile> downloadToFile(std::string_view url, std::string_view dest, const DownloadOptions& options);

}  // namespace virelune
