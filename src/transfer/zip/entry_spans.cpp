#include "transfer/zip/entry_spans.h"

#include <algorithm>

namespace virelune {

ByteSpan archiveTail(std::uint64_t size) { return {size - std::min(size, archiveTailSize), size}; }

Result<std::optional<ByteSpan>> directorySpan(const ReadAt& read, std::uint64_t size, std::uint64_t fetchedFrom) {
  Result<std::optional<std::uint64_t>> start = directoryStart(read, size);
  if (!start) return std::unexpected(start.error());
  if (!*start || **start >= fetchedFrom) return std::optional<ByteSpan>();
  return std::optional<ByteSpan>(ByteSpan{**start, fetchedFrom});
}

std::vector<ByteSpan> entrySpans(const CentralDirectory& directory, std::span<const std::size_t> needed,
                                 std::uint64_t fetchedFrom) {
  // Where each span may end: every local header, whether its entry is
  // needed or not, and the directory.
  std::vector<std::uint64_t> boundaries;
  boundaries.reserve(directory.records.size() + 1);
  for (const DirectoryRecord& record : directory.records) boundaries.push_back(record.localHeader);
  boundaries.push_back(directory.start);
  std::ranges::sort(boundaries);

  std::vector<ByteSpan> spans;
  spans.reserve(needed.size());
  for (const std::size_t index : needed) {
    if (index >= directory.records.size()) continue;
    const std::uint64_t first = directory.records[index].localHeader;
    if (first >= fetchedFrom) continue;
    // Records that share a local header (which the reader refuses later
    // anyway) end where the next different one begins.
    const auto next = std::ranges::upper_bound(boundaries, first);
    const std::uint64_t end = next == boundaries.end() ? fetchedFrom : std::min(*next, fetchedFrom);
    spans.push_back({first, end});
  }
  std::ranges::sort(spans, {}, &ByteSpan::first);

  std::vector<ByteSpan> joined;
  for (const ByteSpan& span : spans) {
    if (!joined.empty() && span.first < joined.back().end + joinedGapBelow) {
      joined.back().end = std::max(joined.back().end, span.end);
    } else {
      joined.push_back(span);
    }
  }
  return joined;
}

std::uint64_t spannedBytes(std::span<const ByteSpan> spans) {
  std::uint64_t total = 0;
  for (const ByteSpan& span : spans) total += span.size();
  return total;
}

}  // namespace virelune
