#pragma once
// The attempts of one download: a download that ends early (a stall, a cut
// or reset connection, a short body, a failed TLS or HTTP/2 stream, or a
// status that says to come back: 408, 429, 500, 502, 503, 504) is tried again,
// at most four more times, after waits of 1, 2, 4 and 8 s (the build's first
// retry wait, doubling: transfer_limits.h). When the first answer carried a
// strong validator and Accept-Ranges: bytes, and was not encoded, a retry
// asks only for the rest (Range, If-Range); a 206 for exactly that range
// continues the file and its hash, a 200 starts it again from its first
// byte, a 416 or any other range fails. A download given the manifest line
// it is for leaves "<dest>.resume" (resume_record.h) while it runs, so that
// the next start resumes it too.
//
// Owns: the destination file while the download runs, the bytes written and
// their running hash, what the first answer said of the body, and the
// progress line.

#include <string_view>

#include "base/cancel_flag.h"
#include "base/error.h"
#include "transfer/download_file.h"

namespace virelune {

// downloadToFile (download_file.h), with its attempts.
Result<DownloadedFile> downloadWithRetries(std::string_view url, std::string_view dest, const DownloadOptions& options);

// How many attempts a download, or a range of one, gets: the first and four
// more.
inline constexpr int downloadAttemptsAtMost = 5;

// Waits before retry `attempt` (1 for the first): the build's first wait
// (transfer_limits.h), doubled for each retry after it. Returns false, at
// once, when `cancel` is raised before or while it waits.
bool waitBeforeRetry(int attempt, const CancelFlag* cancel);

// Whether an answer with `status` asks to be tried again later.
bool isRetriedStatus(int status);

}  // namespace virelune
