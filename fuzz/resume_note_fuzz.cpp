// The resume note a download leaves beside its file, and the Content-Range
// of an answer that resumes one, on arbitrary bytes: a note is the
// player's to damage and a range the server's to choose, and either decides
// which bytes are appended to a file.
//
// The note: a parsed note holds only values a request can carry (no control
// byte, so none can start a header of its own), the three it cannot do
// without, and a positive length; written out again it reads back as the
// same note.
//
// The range: a parsed range lies within its total (first <= last < total),
// and it came from the form "bytes <first>-<last>/<total>" with those very
// numbers (leading zeros allowed).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox.h"
#include "transfer/https/byte_range.h"
#include "transfer/resume_record.h"

namespace virelune::fuzzing {
namespace {

bool sendable(std::string_view value) { return value.empty() || isSendableHeaderValue(value); }

bool sameNote(const ResumeRecord& a, const ResumeRecord& b) {
  return a.line == b.line && a.finalUrl == b.finalUrl && a.validator == b.validator && a.length == b.length;
}

void checkNote(std::string_view input) {
  const std::optional<ResumeRecord> note = parseResumeRecord(input);
  if (!note) return;
  check(sendable(note->line.url) && sendable(note->line.version) && sendable(note->line.pin) &&
            sendable(note->finalUrl) && sendable(note->validator),
        "a note holds only values a request can carry");
  check(!note->line.url.empty() && !note->finalUrl.empty() && !note->validator.empty(),
        "a note names its URLs and its validator");
  check(note->length > 0, "a note's length is positive");
  check(input.starts_with("virelune-resume 1\n") && input.ends_with("\n"), "a note is whole lines of its format");
  const std::string written = formatResumeRecord(*note);
  const std::optional<ResumeRecord> again = parseResumeRecord(written);
  check(again && sameNote(*again, *note), "a note written out reads back as itself");
}

void checkRange(std::string_view input) {
  const std::optional<ContentRange> range = parseContentRange(input);
  if (!range) return;
  check(range->first >= 0 && range->first <= range->last && range->last < range->total,
        "a range lies within its total");
  // "<digits>-<digits>/<digits>" after the unit, whose numbers (leading
  // zeros allowed, as the grammar allows them) are the range's.
  const std::string_view numbers = input.substr(std::min<std::size_t>(6, input.size()));
  const std::size_t dash = numbers.find('-');
  const std::size_t slash = numbers.find('/');
  const auto value = [](std::string_view digits) -> std::optional<std::int64_t> {
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int64_t number = 0;
    for (const char c : digits) {
      if (number > (INT64_MAX - 9) / 10) return std::nullopt;
      number = number * 10 + (c - '0');
    }
    return number;
  };
  check(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash,
        "a range has the form first-last/total");
  check(value(numbers.substr(0, dash)) == range->first &&
            value(numbers.substr(dash + 1, slash - dash - 1)) == range->last &&
            value(numbers.substr(slash + 1)) == range->total,
        "a range is read from exactly its three numbers");
}

}  // namespace
}  // namespace virelune::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace virelune::fuzzing;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkNote(input);
  checkRange(input);
  return 0;
}
