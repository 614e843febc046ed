#pragma once
// What the launcher's updaters make of a downloaded archive, seen by running
// their own unpacking and bundle search on it in a folder of the feed check's
// own. Only looks: what it sees is judged in verdict_rules.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_flag.h"
#include "base/error.h"
#include "feedcheck/bundle_seal.h"
#include "feedcheck/feed_report.h"

namespace virelune {

struct SetupArchiveSurvey {
  // The first step that failed, with the launcher's own message: emptying
  // the scratch folder, the extraction (an archive it refuses included), the
  // bundle search, or an interruption. Nothing after it was looked at.
  std::optional<Error> failure;
  // Where the bundle was found, relative to the archive's top; "" when not.
  std::string bundle;
  // A "__MACOSX" shadow of the bundle was in the archive and passed over.
  bool shadowSkipped = false;
  // A file (of any type but a folder) right inside the bundle's
  // "Contents/MacOS": what the launcher makes executable.
  bool hasProgram = false;
  bool hasInfoPlist = false;  // "Contents/Info.plist" is a regular file
  // What the archive's directory holds, when it could be read.
  std::optional<ArchiveEntryCounts> entries;
  // The unpacked bundle's seal, once the bundle was found.
  SealCheck seal;
};

// What the archive at `zipPath` holds, from its directory (and the first
// bytes of each "._" entry), or the failure to read it.
Result<ArchiveEntryCounts> countEntries(std::string_view zipPath);

// The setup archive at `zipPath`, unpacked into `scratch` by the setup
// update's own unpackSetup, which looks for the bundle `appName` in it, and
// the seal of the bundle it finds. A raised `cancel` ends it soon, in the
// extraction or in a walk of what it wrote, with the failure "interrupted".
SetupArchiveSurvey surveySetupArchive(std::string_view zipPath, std::string_view scratch, std::string_view appName,
                                      const CancelFlag* cancel = nullptr);

struct AudioArchiveSurvey {
  // The first step that failed, with the launcher's own message: making the
  // game root, the extraction (an archive it refuses included), or an
  // interruption. Nothing after it was looked at.
  std::optional<Error> failure;
  // Files that land outside "Audio/", relative to the game root, in the
  // order of a walk (ascending bytes).
  std::vector<std::string> outsideAudio;
  bool audioFilled = false;  // at least one file lands in "Audio/"
  // What the archive's directory holds, when it could be read.
  std::optional<ArchiveEntryCounts> entries;
};

// The audio archive at `zipPath`, extracted into `gameRoot` (an empty game
// root, made if missing) as the audio update extracts it; `audio` is the
// audio folder in it. `cancel` as above.
AudioArchiveSurvey surveyAudioArchive(std::string_view zipPath, std::string_view gameRoot, std::string_view audio,
                                      const CancelFlag* cancel = nullptr);

}  // namespace virelune
