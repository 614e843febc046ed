#include "transfer/https/byte_range.h"

#include "base/text.h"

namespace virelune {
namespace {

std::optional<std::int64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;  // 18 digits always fit
  const std::optional<std::uint64_t> value = parseDecimal(text);
  if (!value) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view value) {
  constexpr std::string_view unit = "bytes ";
  if (value.size() < unit.size() || !equalsIgnoringAsciiCase(value.substr(0, unit.size()), unit)) return std::nullopt;
  value.remove_prefix(unit.size());
  const std::size_t dash = value.find('-');
  const std::size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  const auto first = decimal(value.substr(0, dash));
  const auto last = decimal(value.substr(dash + 1, slash - dash - 1));
  const auto total = decimal(value.substr(slash + 1));
  if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

bool isSendableHeaderValue(std::string_view value) {
  if (value.empty()) return false;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

std::string strongEtag(const ResponseHead& head) {
  // A weak ETag ("W/...") promises an equivalent body, not the same bytes,
  // so a range of it could splice two different files.
  if (!head.etag.starts_with("W/") && isSendableHeaderValue(head.etag)) return head.etag;
  return {};
}

std::string strongValidator(const ResponseHead& head) {
  if (std::string etag = strongEtag(head); !etag.empty()) return etag;
  if (isSendableHeaderValue(head.lastModified)) return head.lastModified;
  return {};
}

}  // namespace virelune
