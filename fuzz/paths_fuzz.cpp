// Lexical paths and trimming on arbitrary bytes. cleanPath is idempotent,
// never empty, never holds "//" and never ends in "/" unless it is "/";
// joinPath of some parts (the input cut at NUL bytes) is cleanPath of its
// non-empty parts joined with "/"; trimSpace returns a slice of its input
// with no white space left at either end and only white space cut off.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "base/text.h"
#include "plain_text.h"
#include "sandbox.h"

namespace virelune::fuzzing {
namespace {

void checkClean(std::string_view path) {
  const std::string clean = cleanPath(path);
  check(!clean.empty(), "a cleaned path is never empty");
  check(clean.find("//") == std::string::npos, "a cleaned path holds no \"//\"");
  check(clean == "/" || clean.back() != '/', "a cleaned path ends in \"/\" only when it is \"/\"");
  check(cleanPath(clean) == clean, "cleaning is idempotent");
}

std::string joined(const std::vector<std::string_view>& parts) {
  switch (parts.size()) {
    case 1:
      return joinPath({parts[0]});
    case 2:
      return joinPath({parts[0], parts[1]});
    case 3:
      return joinPath({parts[0], parts[1], parts[2]});
    default:
      return joinPath({parts[0], parts[1], parts[2], parts[3]});
  }
}

void checkJoin(std::string_view input) {
  std::vector<std::string_view> parts = split(input, '\0');
  parts.resize(std::min<std::size_t>(parts.size(), 4));
  std::string plain;
  for (const std::string_view part : parts) {
    if (part.empty()) continue;
    if (!plain.empty()) plain += '/';
    plain += part;
  }
  check(joined(parts) == cleanPath(plain), "joinPath is cleanPath of the non-empty parts joined with \"/\"");
}

void checkTrim(std::string_view text) {
  const std::string_view trimmed = trimSpace(text);
  if (isAscii(text)) check(trimmed == trimAscii(text), "ASCII text trims as the rules say");
  if (trimmed.empty()) return;
  check(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size(),
        "trimSpace returns a slice of its input");
  const std::size_t before = static_cast<std::size_t>(trimmed.data() - text.data());
  check(trimSpace(trimmed).size() == trimmed.size(), "no white space is left at either end");
  check(trimSpace(text.substr(0, before)).empty(), "only white space is cut at the start");
  check(trimSpace(text.substr(before + trimmed.size())).empty(), "only white space is cut at the end");
}

}  // namespace
}  // namespace virelune::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace virelune::fuzzing;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkClean(input);
  checkJoin(input);
  checkTrim(input);
  return 0;
}
