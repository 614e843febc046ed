#pragma once
// The SHA-256 of bytes as a manifest pins them: 64 lower-case hex digits.

#include <string>
#include <string_view>

namespace virelune::testing {

std::string sha256Of(std::string_view bytes);

}  // namespace virelune::testing
