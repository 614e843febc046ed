#pragma once
// What the launcher's updaters would make of a downloaded archive, found by
// running the launcher's own extraction and bundle search on it in a folder
// of the feed check's own.

#include <string_view>

#include "base/cancel_flag.h"
#include "feedcheck/feed_report.h"

namespace virelune {

// The setup archive at `zipPath`, unpacked into `scratch` (emptied first) as
// the setup update unpacks it, and its bundle found by the same search. Adds
// to `check`: where the bundle is and whether a "__MACOSX" shadow was passed
// over; a failure of the unpacking or the search; a bundle without a file in
// "Contents/MacOS"; a missing "Contents/Info.plist"; link entries and
// executables that the installed bundle would not keep as such.
//
// Both checks give up soon after `cancel` is raised, in the extraction or in
// a walk of what it wrote, and then add the failure "interrupted".
void checkSetupArchive(std::string_view zipPath, std::string_view scratch, ComponentCheck& check,
                       const CancelFlag* cancel = nullptr);

// The audio archive at `zipPath`, extracted into `gameRoot` (an empty game
// root) as the audio update extracts it. Adds to `check`: a failure of the
// extraction, files that land outside "Audio/", an archive that puts nothing
// there, and link entries.
void checkAudioArchive(std::string_view zipPath, std::string_view gameRoot, ComponentCheck& check,
                       const CancelFlag* cancel = nullptr);

}  // namespace virelune
