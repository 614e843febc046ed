#include "launcher/installers.h"

#include <array>
#include <optional>

#include "updaters/audio_update.h"
#include "updaters/game_update.h"
#include "updaters/setup_update.h"

namespace virelune {
namespace {

// What the plan tells the step's updater beyond its manifest line.
StepOptions optionsOf(const RunStep& step) {
  return StepOptions{step.item.indexPin, step.repair, step.backupVersion.has_value(),
                     step.backupVersion && !shouldUpdate(*step.backupVersion, step.item.version)};
}

struct Installer {
  Result<void> (*update)(const InstallLayout&, const RunStep&, FlushSink&);
  const std::string& (*download)(const InstallLayout&);
  KeptCopy (*kept)(const InstallLayout&);
};

// Indexed like componentKinds.
constexpr std::array<Installer, componentKinds.size()> installers = {{
    {[](const InstallLayout& layout, const RunStep& step, FlushSink& flushes) {
       return updateSetup(layout.setup, step.item.url, step.item.pin, step.item.size, &flushes, step.item.version,
                          optionsOf(step));
     },
     [](const InstallLayout& layout) -> const std::string& { return layout.setup.download; },
     [](const InstallLayout& layout) {
       return KeptCopy{layout.setup.bundle, layout.setup.index};
     }},
    {[](const InstallLayout& layout, const RunStep& step, FlushSink& flushes) {
       return updateAudio(layout.audio, step.item.url, step.item.pin, step.item.size, &flushes, step.item.version,
                          optionsOf(step));
     },
     [](const InstallLayout& layout) -> const std::string& { return layout.audio.download; },
     [](const InstallLayout& layout) {
       return KeptCopy{layout.audio.gameRoot, layout.audio.index};
     }},
    {[](const InstallLayout& layout, const RunStep& step, FlushSink& flushes) {
       std::optional<PatchOffer> offer;
       if (step.patch) offer = PatchOffer{step.patch->url, step.patch->pin, step.patch->size};
       return updateGame(layout.game, step.item.url, step.item.pin, offer, step.item.size, &flushes, step.item.version,
                         optionsOf(step));
     },
     [](const InstallLayout& layout) -> const std::string& { return layout.game.download; },
     [](const InstallLayout& layout) {
       return KeptCopy{layout.game.gameRoot, layout.game.index};
     }},
}};

const Installer& installerOf(ComponentKind kind) { return installers[static_cast<std::size_t>(kind)]; }

}  // namespace

Result<void> install(const InstallLayout& layout, const RunStep& step, FlushSink& flushes) {
  return installerOf(step.item.kind).update(layout, step, flushes);
}

KeptCopy keptCopyOf(const InstallLayout& layout, ComponentKind kind) { return installerOf(kind).kept(layout); }

const std::string& downloadPath(const InstallLayout& layout, ComponentKind kind) {
  return installerOf(kind).download(layout);
}

}  // namespace virelune
