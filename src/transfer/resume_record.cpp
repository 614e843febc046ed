#include "transfer/resume_record.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>

#include "base/file_system.h"
#include "base/text.h"
#include "transfer/https/byte_range.h"

namespace virelune {
namespace {

constexpr std::string_view formatLine = "virelune-resume 1";
// Far above any real record (a few URLs), far below anything worth reading.
constexpr std::size_t largestRecord = 64 * 1024;

// The fields in the order they are written.
constexpr std::array<std::string_view, 7> fieldNames = {"url",       "version",   "pin",   "size",
                                                        "final-url", "validator", "length"};

// A field value that reads back as written, and that a request may carry.
bool storable(std::string_view value) { return value.empty() || isSendableHeaderValue(value); }

}  // namespace

std::string resumeRecordPath(std::string_view dest) { return std::string(dest) + ".resume"; }

std::string formatResumeRecord(const ResumeRecord& record) {
  const std::string size = record.line.size ? std::to_string(*record.line.size) : std::string();
  const std::array<std::string, 7> values = {
      record.line.url,  record.line.version,          record.line.pin, size, record.finalUrl,
      record.validator, std::to_string(record.length)};
  std::string text(formatLine);
  text += '\n';
  for (std::size_t i = 0; i < fieldNames.size(); ++i) {
    text.append(fieldNames[i]).append(" ").append(values[i]).append("\n");
  }
  return text;
}

std::optional<ResumeRecord> parseResumeRecord(std::string_view text) {
  std::array<std::optional<std::string>, 7> values;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // a torn last line
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (first) {
      if (line != formatLine) return std::nullopt;
      first = false;
      continue;
    }
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const std::string_view name = line.substr(0, blank);
    const std::string_view value = line.substr(blank + 1);
    if (!storable(value)) return std::nullopt;
    std::size_t i = 0;
    while (i < fieldNames.size() && fieldNames[i] != name) ++i;
    if (i == fieldNames.size() || values[i]) return std::nullopt;
    values[i] = std::string(value);
  }
  for (const auto& value : values) {
    if (!value) return std::nullopt;
  }
  const std::optional<std::uint64_t> length = parseDecimal(*values[6]);
  if (!length || *length == 0 || *length > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  if (values[0]->empty() || values[4]->empty() || values[5]->empty()) return std::nullopt;
  std::optional<std::uint64_t> size;
  if (!values[3]->empty()) {
    size = parseDecimal(*values[3]);
    if (!size) return std::nullopt;
  }
  return ResumeRecord{
      {*values[0], *values[1], *values[2], size}, *values[4], *values[5], static_cast<std::int64_t>(*length)};
}

std::optional<ResumeRecord> takeResumeRecord(const std::string& path) {
  const Result<EntryType> type = entryType(path);
  if (!type) return std::nullopt;  // nothing there (or nothing we can see)
  std::optional<ResumeRecord> record;
  if (*type == EntryType::regular) {
    // Not following a link, and never blocking on a FIFO put in its place
    // between the look and the open.
    if (Result<FileHandle> file = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0)) {
      const Result<mode_t> mode = fileMode(*file);
      const Result<std::uint64_t> size = fileSize(*file);
      if (mode && S_ISREG(*mode) && size && *size <= largestRecord) {
        std::string text(static_cast<std::size_t>(*size), '\0');
        const Result<std::size_t> got = readAt(*file, text.data(), text.size(), 0);
        if (got && *got == text.size()) record = parseResumeRecord(text);
      }
    }
  }
  // Whatever did not serve is the launcher's own name gone wrong; a failed
  // removal only means that the next record cannot be made there either.
  if (!record) (void)removeTree(path);
  return record;
}

Result<void> writeResumeRecord(const std::string& path, const ResumeRecord& record) {
  Result<FileHandle> file = createFresh(path, O_WRONLY, 0666);
  if (!file) return std::unexpected(file.error());
  if (auto wrote = writeAll(*file, formatResumeRecord(record)); !wrote) return wrote;
  return closeFile(*file);
}

}  // namespace virelune
