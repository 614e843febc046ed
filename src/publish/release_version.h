#pragma once
// The versions a publisher gives: each becomes part of a file name and a
// manifest field, so only texts that can be both are taken.

#include <string_view>

#include "base/error.h"

namespace virelune {

// Accepts `version` unless it is empty, holds a "/", a "|", "..", a control
// character, has white space at either end, or begins with "#" (a manifest
// line that began so would be a comment). A refusal reads
// "<option>: version \"<version>\" <why>", the version shown with odd bytes
// escaped.
Result<void> checkReleaseVersion(std::string_view option, std::string_view version);

}  // namespace virelune
