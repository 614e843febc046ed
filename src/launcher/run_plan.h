#pragma once
// What one update run is to do, decided before it does any of it: a pure
// function of the manifest, the version record and what the disk holds, so
// that every rule of the run's order can be read, and tested, in one place.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "metadata/component.h"
#include "metadata/manifest.h"
#include "metadata/version_record.h"

namespace virelune {

// What the disk holds that the plan depends on; filled by the run before it
// plans.
struct InstalledState {
  bool bundlePresent = false;  // the application bundle stands in the support root
  // Per kind, indexed like componentKinds: the installed copy fails the
  // check against the kept index of what was installed (a file gone,
  // truncated or no longer a program, a link changed).
  std::array<bool, componentKinds.size()> damaged{};
};

// One component to install, in the run's order.
struct RunStep {
  component item;
  // The data archive only: the patch the update tries before the whole
  // archive, when the manifest offers one from the recorded version.
  std::optional<GamePatch> patch;
  // A repair of the installed copy of the version recorded: only its
  // damaged paths are rewritten, in place, and no backup rotates.
  bool repair = false;
  // After a setup update that moved the installed bundle to the backup, for
  // a component inside the bundle: the version recorded for it at the run's
  // start, whose copy the backup bundle holds and the step may take from
  // instead of the network. None otherwise.
  std::optional<std::string> backupVersion;
};

struct RunPlan {
  std::vector<RunStep> steps;  // setup, audio, game, each only when due
  // The record as the run writes it once every step succeeded.
  versions record;
};

// Plans a run over `record`, the versions recorded, against `m`:
// - a component is due when its version is one to install and it has a URL
//   (isDue);
// - a due setup update makes audio and game due whenever the manifest offers
//   them, and the new record forgets the versions recorded for them: the new
//   bundle holds only what its archive carries;
// - audio and game go inside the bundle, so without one and without a setup
//   update the plan fails with "game app not installed yet; setup update
//   required";
// - in a signed feed (`signedFeed`) every download must be pinned: a due
//   component without a pin, or with a malformed size, fails the plan with
//   requirePin's error (checked before the bundle, in the run's order, and
//   only for what would be installed), and a patch counts only when pinned
//   and its size is well formed;
// - the data archive goes through the patch from its recorded version when
//   the manifest offers one; after a setup update that moves an installed
//   bundle to the backup, the audio and game steps carry the versions
//   recorded at the start (backupVersion), and the data archive's patch is
//   the one from that version, applied to the backup's archive;
// - a component that is not due, whose installed copy is damaged
//   (`installed.damaged`) and whose recorded version is the one offered, is
//   repaired: a step with `repair`, planned and pinned like an update, that
//   makes nothing else due and leaves the record as it is.
// A failed plan ends the run before any component's console line and before
// any download.
Result<RunPlan> planRun(const manifest& m, const versions& record, const InstalledState& installed, bool signedFeed);

}  // namespace virelune
