#pragma once
// Each kind of component's updater and the paths it works on: the launcher's
// half of the table of kinds (metadata/component.h has the rest), the one
// place that knows which updater takes which kind.

#include <string>

#include "base/error.h"
#include "base/flush_sink.h"
#include "launcher/install_layout.h"
#include "launcher/run_plan.h"
#include "metadata/component.h"

namespace virelune {

// Installs `step` with its kind's updater into the places `layout` names
// (the data archive through the step's patch when it has one), its flushes
// and barriers through `flushes`. The updater's error comes back unchanged.
Result<void> install(const InstallLayout& layout, const RunStep& step, FlushSink& flushes);

// Where the installed copy of `kind` stands in `layout`, and its kept index.
struct KeptCopy {
  const std::string& root;   // what the index's paths are relative to
  const std::string& index;  // the kept index
};
KeptCopy keptCopyOf(const InstallLayout& layout, ComponentKind kind);

// Where `layout` has a download of `kind` written while it is installed.
const std::string& downloadPath(const InstallLayout& layout, ComponentKind kind);

}  // namespace virelune
