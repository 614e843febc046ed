#pragma once
// The note a component download leaves beside its destination, "<dest>.resume",
// so that a download cut in one run can be resumed in the next: which
// manifest line it is for, where its bytes came from and what tied them
// together. A small text file with one "<name> <value>" field a line.
//
// Owns no state beyond the record's own fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace virelune {

// The manifest line a download is for. A partial download is resumed only
// for the very same line.
struct DownloadIdentity {
  std::string url;
  std::string version;
  std::string pin;                    // empty when the line has none
  std::optional<std::uint64_t> size;  // the line's length, none when it has none

  bool operator==(const DownloadIdentity&) const = default;
};

struct ResumeRecord {
  DownloadIdentity line;
  std::string finalUrl;     // the URL that answered, after redirects
  std::string validator;    // the strong ETag or the Last-Modified date
  std::int64_t length = 0;  // the whole body's announced length
};

// "<dest>.resume".
std::string resumeRecordPath(std::string_view dest);

// The record as its file holds it.
std::string formatResumeRecord(const ResumeRecord& record);

// The record in `text`; none when a field is missing, repeated, unknown or
// holds a byte that no header may carry, when the first line is not the
// format's, or when the length is not a positive number.
std::optional<ResumeRecord> parseResumeRecord(std::string_view text);

// The record at `path` when one stands there and parses. A missing file is
// none; so is anything else at that name (a link, a folder, a device, a
// file that does not parse or is too large to be one), which is removed,
// links as links, so that a later record can be made there.
std::optional<ResumeRecord> takeResumeRecord(const std::string& path);

// Writes `record` to `path` as a file of the launcher's own: whatever stands
// there is removed first, never followed, and the file is created
// exclusively. Not flushed: a record torn by a power cut does not parse,
// and the download then starts again from its first byte.
Result<void> writeResumeRecord(const std::string& path, const ResumeRecord& record);

}  // namespace virelune
