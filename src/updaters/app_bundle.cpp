#include "updaters/app_bundle.h"

#include <optional>

#include "base/file_system.h"
#include "base/paths.h"

namespace virelune {

Result<std::string> findAppBundle(std::string_view root, std::string_view appName, const CancelFlag* cancel) {
  // Every path of the walk is built by joining and cleaning; the root's is
  // cleaned too, so the bundle found as the root itself reads like any other
  // and a ".." in it never depends on the folder before it existing.
  const std::string start = cleanPath(root);
  std::string found;
  std::optional<Error> walkError;
  walkTree(start, [&](const WalkEntry& entry) {
    if (cancelRequested(cancel)) {
      walkError = Error{cancelledCause};
      return WalkStep::stop;
    }
    // The error comes first: a matching folder whose names cannot be read is
    // a failed search, not a find.
    if (entry.error != nullptr) {
      walkError = *entry.error;
      return WalkStep::stop;
    }
    if (entry.type != EntryType::directory) return WalkStep::proceed;
    const std::string name = baseName(entry.path);
    if (name == appleDoubleFolder && entry.path != start) return WalkStep::skipFolder;
    if (name == appName) {
      found = std::string(entry.path);
      // The bundle's own contents are never searched; the walk goes on past
      // it, so a later match replaces this one.
      return WalkStep::skipFolder;
    }
    return WalkStep::proceed;
  });
  if (walkError) return std::unexpected(*walkError);
  if (found.empty()) return fail("setup archive missing " + std::string(appName));
  return found;
}

}  // namespace virelune
