#pragma once
// The release before, as its folder holds it: the lines of its manifest
// that a new release may carry over, and where each one's file lies.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace virelune {

// Where a release's manifest lies below its folder.
inline constexpr std::string_view manifestPath = "0_manifest/patchmanifest.txt";

// A component's line of the release before, and where its file lies in that
// release's folder.
struct PreviousLine {
  std::string version;
  std::string pin;
  // The pin of the index beside its archive ("<path>.index"), empty when the
  // line has none.
  std::string indexPin;
  std::string text;  // the whole line, trimmed
  std::string path;  // below the previous folder (and below `out`)
  std::string from;  // a game_patch line's
};

struct PreviousRelease {
  std::optional<PreviousLine> setup, audio, game;
  std::vector<PreviousLine> patches;
};

// The whole of the regular file at `path`, refused when it is larger than
// `limit` bytes.
Result<std::string> readSmallFile(const std::string& path, std::size_t limit);

// The manifest of the release in `folder` (served at `baseURL`) and where
// each of its lines' files lies below `folder`; its failures start with
// "--previous: ".
Result<PreviousRelease> readPrevious(const std::string& folder, std::string_view baseURL);

}  // namespace virelune
