// An archive index on arbitrary text, as a publisher's server or a player's
// disk may hand one over. A text that parses must hold only what the format
// allows, and write back to a text that parses to the same index; a kept
// index read from the disk must also name only clean, relative paths, so
// that no repair can be aimed outside its copy.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "metadata/archive_index.h"
#include "sandbox.h"
#include "updaters/kept_index.h"

namespace virelune::fuzzing {
namespace {

bool isLowerHex(std::string_view text) { return text.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

void checkEntries(const ArchiveIndex& index) {
  for (const IndexEntry& entry : index.entries) {
    check(isIndexableText(entry.path), "a path holds no control character");
    switch (entry.kind) {
      case IndexEntry::Kind::file:
        check(entry.mode == 0644 || entry.mode == 0755, "a file is 644 or 755");
        check(entry.sha256.size() == 64 && isLowerHex(entry.sha256), "a SHA-256 is 64 lower-case hex digits");
        break;
      case IndexEntry::Kind::link:
        check(isIndexableText(entry.target), "a target holds no control character");
        break;
      case IndexEntry::Kind::folder:
        break;
    }
  }
}

}  // namespace
}  // namespace virelune::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace virelune;
  using namespace virelune::fuzzing;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<ArchiveIndex> index = parseIndex(text);
  if (index) {
    checkEntries(*index);
    const Result<ArchiveIndex> again = parseIndex(formatIndex(*index));
    check(again.has_value() && *again == *index, "a written index reads back the same");
  }

  const std::string path = sandbox() + "/setup.index";
  writeInput(path, text);
  if (const std::optional<ArchiveIndex> kept = readKeptIndex(path)) {
    check(index.has_value() && *kept == *index, "a kept index is the text's index");
    for (const IndexEntry& entry : kept->entries) {
      check(cleanPath(entry.path) == entry.path && !entry.path.starts_with("/") && entry.path != "." &&
                entry.path != ".." && !entry.path.starts_with("../"),
            "a kept index names clean, relative paths");
    }
  }
  return 0;
}
