#include "publish/release_version.h"

#include <algorithm>
#include <string>

#include "base/text.h"

namespace virelune {

Result<void> checkReleaseVersion(std::string_view option, std::string_view version) {
  const auto refuse = [&](std::string_view why) {
    return fail(std::string(option) + ": version \"" + printableText(version) + "\" " + std::string(why));
  };
  if (version.empty()) return refuse("is empty");
  if (version.find('/') != std::string_view::npos) return refuse("holds a /");
  if (version.find('|') != std::string_view::npos) return refuse("holds a |");
  if (version.find("..") != std::string_view::npos) return refuse("holds ..");
  if (std::ranges::any_of(version, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
      })) {
    return refuse("holds a control character");
  }
  if (trimSpace(version).size() != version.size()) return refuse("has white space at an end");
  if (version.starts_with('#')) return refuse("begins with #");
  return {};
}

}  // namespace virelune
