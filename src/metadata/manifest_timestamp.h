#pragma once
// "manifest-timestamp.txt" in the support root: the newest signature
// timestamp a launcher built with feed keys has accepted. A host that serves
// an older, validly signed manifest (to hold players on a version with a
// known flaw) is refused by comparing against it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace virelune {

// The timestamp kept at `path`: a decimal number and a line feed. A file
// that is missing, unreadable or holds anything else gives none, as if no
// signature had been accepted yet.
std::optional<std::uint64_t> loadManifestTimestamp(std::string_view path);

// Writes `timestamp` to `path` with replaceFile: into "<path>.tmp" first,
// flushed, then renamed over `path` and its folder flushed, so a crash or a
// power cut leaves either the old number or the new one, never a partial
// file. Fails with the file system's error, naming the path concerned; the
// temporary file is removed on failure.
Result<void> saveManifestTimestamp(std::string_view path, std::uint64_t timestamp);

}  // namespace virelune
