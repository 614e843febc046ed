#pragma once
// What a request that resumes a body asks for, and what the answer says it
// holds: the Range and If-Range a request carries, the Content-Range of a
// 206, and the validator that ties a resumed body to the first one.
//
// Owns no state: these are rules over header values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/https/response_head.h"

namespace virelune {

// The bytes of a body from byte `from` on, to its end or, with `last`, to
// byte `last` included, asked for only while the server's copy still has
// `validator` (If-Range).
struct RangeRequest {
  std::int64_t from = 0;
  std::string validator;
  std::optional<std::int64_t> last = std::nullopt;
};

// A Content-Range of the form "bytes <first>-<last>/<total>".
struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t total = 0;
};

// The parsed Content-Range; none when it is absent, names another unit,
// leaves the total unknown ("*") or does not describe a range within its
// total.
std::optional<ContentRange> parseContentRange(std::string_view value);

// The head's ETag when it is a strong one (not "W/..."), and sendable (below);
// empty otherwise. Unlike a date, it names the very bytes of one version of
// the file, which is what ties ranges fetched one by one to a single archive.
std::string strongEtag(const ResponseHead& head);

// The validator a resumed request can be tied to: a strong ETag, else the
// Last-Modified date. Empty when the head has neither, or when the value
// holds a byte that cannot stand in a header line (a control byte).
std::string strongValidator(const ResponseHead& head);

// Whether `value` may be sent as a header's value: not empty, no control
// bytes (line ends above all), so that it can never start a header of its
// own.
bool isSendableHeaderValue(std::string_view value);

}  // namespace virelune
