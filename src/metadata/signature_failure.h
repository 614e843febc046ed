#pragma once
// How every reason not to trust a signed manifest is worded: the fetch of
// the signature, its check and the floor it is checked against all fail as
// "manifest signature: <cause>", which the launcher treats as a manifest it
// cannot fetch.

#include <string>
#include <string_view>

#include "base/error.h"

namespace virelune {

inline constexpr std::string_view signatureFailurePrefix = "manifest signature: ";

inline std::unexpected<Error> signatureFailure(std::string_view cause) {
  return fail(std::string(signatureFailurePrefix) + std::string(cause));
}

}  // namespace virelune
