#pragma once
// "manifest-timestamp.txt" in the support root: the floor of a launcher
// built with feed keys, the newest signature timestamp it has accepted and
// the SHA-256 of the manifest that signature was for. A host that serves an
// older, validly signed manifest (to hold players on a version with a known
// flaw), or another one signed at the same second, is refused by comparing
// against it. The floor only rises: a file that cannot be read as one is
// never taken for no floor, and never written over.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace virelune {

struct ManifestFloor {
  std::uint64_t timestamp = 0;
  // 64 lower-case hex digits; empty for a file written before the hash was
  // kept, which says nothing about the content.
  std::string sha256;

  bool operator==(const ManifestFloor&) const = default;
};

// The floor kept at `path`: a line holding the decimal timestamp, with
// optional white space around it, then optionally a line
// "sha256:<64 hex digits>" (white space around it allowed too), then
// nothing but white space. A missing file is no floor (nullopt). Anything
// else, a file that cannot be read included, fails with
// "manifest signature: unreadable floor <path>".
Result<std::optional<ManifestFloor>> loadManifestFloor(std::string_view path);

// Writes `floor` to `path` as "<timestamp>\nsha256:<hex>\n" (the second
// line left out when it has no hash) with replaceFile: into "<path>.tmp"
// first, flushed, then renamed over `path` and its folder flushed, so a crash
// or a power cut leaves either the old floor or the new one, never a partial
// file. Fails with the file system's error, naming the path concerned; the
// temporary file is removed on failure.
Result<void> saveManifestFloor(std::string_view path, const ManifestFloor& floor);

}  // namespace virelune
