#pragma once
// What the run's plan tells an updater beyond the manifest line: how the
// step may fetch less than the whole download, and whether it repairs.

#include <string_view>

namespace virelune {

struct StepOptions {
  // The line's index pin (the "index:" piece), empty when it has none.
  std::string_view indexPin = {};
  // A repair of the installed copy of the recorded version: only the paths
  // that fail the check against its kept index are written again, in place,
  // and no backup rotates.
  bool repair = false;
  // A setup update of this run moved the previous bundle to the backup: its
  // audio and data archive are the copies to take unchanged files from.
  bool fromPrevious = false;
  // With fromPrevious, for the data archive: the version recorded for it at
  // the run's start is the one offered.
  bool previousIsOffered = false;
};

}  // namespace virelune
