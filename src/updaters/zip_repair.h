#pragma once
// The repair of an installed ZIP component in place: the paths that fail
// the check against its kept index are written again from the archive of
// the same version, fetched entry by entry where the host and the line
// allow it, and whole otherwise. Nothing else is touched, and no backup
// rotates.

#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/install_transaction.h"
#include "metadata/archive_index.h"
#include "transfer/resume_record.h"
#include "updaters/entry_list.h"
#include "updaters/entry_update.h"

namespace virelune {

// Repairs the copy at `root` against `kept`: true once every damaged path
// is written again (or none was damaged). The entries come by `route` when
// there is one, else from the whole download of `line` at `image`. False
// when the archive cannot give them in place (it holds what only a whole
// install lays out, such as names a file system folds into one): the whole
// archive then stands at `image` for a whole install.
Result<bool> repairInPlace(const std::optional<EntryRoute>& route, const DownloadIdentity& line, std::string_view image,
                           const ComponentTree& tree, std::string_view root, const ArchiveIndex& kept,
                           InstallTransaction& install);

}  // namespace virelune
