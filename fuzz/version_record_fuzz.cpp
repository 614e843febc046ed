// The version record on arbitrary file content. For ASCII content the record
// read must be what the format's rules, written out plainly below, give. And
// the input, cut at NUL bytes into three values, makes a record that must
// come back unchanged from saving and loading whenever no value has white
// space at either end or a line feed, and no line reaches the limit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "metadata/version_record.h"
#include "plain_text.h"
#include "sandbox.h"

namespace virelune::fuzzing {
namespace {

// The record the rules give for ASCII content: lines up to the first one
// clearly over the limit, each trimmed, split at its first "=", the key
// trimmed and lower-cased, the value trimmed.
versions byTheRules(std::string_view content) {
  versions v;
  for (std::string_view line : linesBeforeLimit(content)) {
    line = trimAscii(line);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string key = lowerAscii(trimAscii(line.substr(0, equals)));
    const std::string value(trimAscii(line.substr(equals + 1)));
    if (key == "setup") v.setup = value;
    if (key == "audio") v.audio = value;
    if (key == "game") v.game = value;
  }
  return v;
}

// Whether a saved `v` is promised to read back the same.
bool roundTrips(const versions& v) {
  for (const auto& [key, value] : {std::pair{"setup=", &v.setup}, {"audio=", &v.audio}, {"game=", &v.game}}) {
    if (trimSpace(*value) != *value || value->find('\n') != std::string::npos) return false;
    if (std::string_view(key).size() + value->size() >= lineLimit) return false;
  }
  return true;
}

}  // namespace
}  // namespace virelune::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace virelune;
  using namespace virelune::fuzzing;
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const std::string path = sandbox() + "/versions.txt";

  writeInput(path, content);
  const versions loaded = loadVersions(path);
  for (const std::string* value : {&loaded.setup, &loaded.audio, &loaded.game}) {
    check(trimSpace(*value) == *value, "loaded values are trimmed");
  }
  if (isAscii(content) && lineLengths(content) != LineLengths::nearLimit) {
    check(loaded == byTheRules(content), "the record follows the rules");
  }

  const std::vector<std::string_view> values = split(content, '\0');
  const versions made{std::string(values[0]), std::string(values.size() > 1 ? values[1] : ""),
                      std::string(values.size() > 2 ? values[2] : "")};
  check(saveVersions(path, made).has_value(), "the record can be saved");
  if (roundTrips(made)) check(loadVersions(path) == made, "a saved record reads back the same");
  return 0;
}
