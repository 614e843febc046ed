#pragma once
// Failure messages that show exactly which bytes a case was about.

#include <string>
#include <string_view>

namespace virelune::testing {

// `text` with every byte outside printable ASCII (and the backslash) written
// as \xNN.
std::string printable(std::string_view text);

}  // namespace virelune::testing
