#include "launcher/run_plan.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace virelune {
namespace {

constexpr std::string_view appNotInstalledYet = "game app not installed yet; setup update required";

}  // namespace

Result<RunPlan> planRun(const manifest& m, const versions& record, const InstalledState& installed, bool signedFeed) {
  const std::array<component, 3> components = componentsOf(m);
  // A due setup update, which replaces the bundle itself.
  bool setupDue = false;
  for (const component& c : components) {
    if (!kindRow(c.kind).insideBundle && isDue(c, recordedVersion(record, c.kind))) setupDue = true;
  }
  // After a setup update the recorded audio and game versions no longer
  // hold, so both are due then whenever the manifest offers them.
  versions before = record;
  if (setupDue) {
    for (const ComponentKindRow& row : componentKinds) {
      if (row.insideBundle) (before.*row.recorded).clear();
    }
  }
  const bool intoBundle = setupDue || installed.bundlePresent;

  // A damaged copy of the version offered is repaired when nothing else
  // replaces it; a bundle replaced by a setup update takes its audio and
  // data along anyway.
  const auto repaired = [&](const component& c) {
    const std::string& recorded = recordedVersion(before, c.kind);
    return installed.damaged[static_cast<std::size_t>(c.kind)] && !recorded.empty() && !c.url.empty() &&
           !isDue(c, recorded) && (!kindRow(c.kind).insideBundle || installed.bundlePresent);
  };
  std::vector<const component*> due;
  for (const component& c : components) {
    if (isDue(c, recordedVersion(before, c.kind)) || repaired(c)) due.push_back(&c);
  }
  if (signedFeed) {
    // The pins of the whole run are checked before its first download: one
    // found missing only after the setup update would leave the new bundle
    // without its game data, and every later start would stop at the same
    // pin.
    for (const component* c : due) {
      if (kindRow(c->kind).insideBundle && !intoBundle) continue;
      // A malformed size counts as the line's missing pin (requirePin).
      if (auto pinned = requirePin(*c); !pinned) return std::unexpected(pinned.error());
    }
  }
  for (const component* c : due) {
    if (kindRow(c->kind).insideBundle && !intoBundle) return fail(std::string(appNotInstalledYet));
  }

  // The previous bundle goes to the backup with its audio and data, which
  // the new bundle's steps may take from.
  const bool previousBundle = setupDue && installed.bundlePresent;
  RunPlan plan;
  plan.record = before;
  for (const component* c : due) {
    RunStep step{*c, std::nullopt, repaired(*c), std::nullopt};
    const ComponentKindRow& row = kindRow(c->kind);
    if (row.insideBundle && previousBundle) step.backupVersion = recordedVersion(record, c->kind);
    const std::string& patchFrom = step.backupVersion ? *step.backupVersion : recordedVersion(before, c->kind);
    if (row.patchable && !step.repair) {
      if (const GamePatch* patch = patchFor(m, patchFrom, signedFeed)) step.patch = *patch;
    }
    recordedVersion(plan.record, c->kind) = c->version;
    plan.steps.push_back(std::move(step));
  }
  return plan;
}

}  // namespace virelune
