#include "launcher/update_run.h"

#include "base/console.h"
#include "base/durable_file.h"
#include "base/file_system.h"
#include "base/folder_lock.h"
#include "launcher/game_launch.h"
#include "launcher/install_layout.h"
#include "launcher/installers.h"
#include "launcher/run_plan.h"
#include "metadata/version_record.h"
#include "updaters/install_check.h"
#include "updaters/kept_index.h"

namespace virelune {

namespace {

constexpr std::string_view waitingLine = "Waiting for another launcher to finish...\n";

// What a cut run left under names of ours is worth nothing once no other
// launcher runs: a patch is downloaded again when one is offered, and a
// temporary record was never the record. A removal that fails changes
// nothing; the next write at such a name replaces what stands there.
void removeLeftovers(const InstallLayout& layout) {
  for (const std::string& leftover : {layout.game.patch, layout.audio.staging, temporaryPathOf(layout.versionRecord),
                                      temporaryPathOf(layout.manifestFloor)}) {
    (void)removeTree(leftover);
  }
}

// Installs each step of `plan` in its order, each after its console line;
// the first failure ends it.
Result<void> apply(const InstallLayout& layout, const RunPlan& plan, FlushSink& flushes) {
  for (const RunStep& step : plan.steps) {
    const ComponentKindRow& row = kindRow(step.item.kind);
    writeConsole(step.repair ? row.repairLine : row.updateLine);
    if (auto updated = install(layout, step, flushes); !updated) return updated;
  }
  return {};
}

// What the disk holds that the plan depends on: the bundle, and which
// installed copies fail the check against their kept index. A copy whose
// index cannot be read has none, and nothing to repair.
InstalledState installedState(const InstallLayout& layout) {
  InstalledState state{gameInstalled(layout), {}};
  for (const ComponentKindRow& row : componentKinds) {
    const KeptCopy copy = keptCopyOf(layout, row.kind);
    if (const std::optional<ArchiveIndex> kept = readKeptIndex(copy.index)) {
      state.damaged[static_cast<std::size_t>(row.kind)] = !checkInstalled(copy.root, *kept).empty();
    }
  }
  return state;
}

}  // namespace

Result<void> run(std::string_view manifestURL, std::span<const FeedPublicKey> feedKeys) {
  DiskFlushes flushes;
  return run(manifestURL, feedKeys, flushes);
}

Result<void> run(std::string_view manifestURL, std::span<const FeedPublicKey> feedKeys, FlushSink& flushes) {
  writeConsole("Virelune Launcher\n");
  writeConsole("Checking for updates...\n");

  Result<InstallLayout> dirs = homeLayout();
  if (!dirs) return std::unexpected(dirs.error());
  const InstallLayout& layout = *dirs;
  const std::string& appSupportRoot = layout.appSupportRoot;
  if (auto made = makeDirs(appSupportRoot, 0755); !made) return made;

  // One launcher at a time: two runs on the same support root would replace
  // each other's components halfway and leave a record that does not match
  // the files. The later one waits for the earlier to end, then finds
  // everything current. A file system that cannot lock only loses this
  // guard; the run goes on without it.
  const Result<FileHandle> oneAtATime = lockFolder(appSupportRoot, [] { writeConsole(waitingLine); });

  removeLeftovers(layout);

  const versions record = loadVersions(layout.versionRecord);

  Result<manifest> fetched = fetchManifest(manifestURL, ManifestTrust{feedKeys, layout.manifestFloor});
  if (!fetched) {
    if (!gameInstalled(layout)) return std::unexpected(fetched.error());
    writeConsole("Offline or manifest unavailable. Launching installed game...\n");
    return launchGame(layout);
  }

  const Result<RunPlan> plan = planRun(*fetched, record, installedState(layout), !feedKeys.empty());
  if (!plan) return std::unexpected(plan.error());

  if (auto applied = apply(layout, *plan, flushes); !applied) return applied;

  // Written on every run that got the manifest, and only once every due
  // component is in place: a failed run leaves the old record, so the next
  // run repeats its updates.
  if (auto saved = saveVersions(layout.versionRecord, plan->record, flushes); !saved) return saved;
  writeConsole("Launching game...\n");
  return launchGame(layout);
}

}  // namespace virelune
