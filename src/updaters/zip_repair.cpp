#include "updaters/zip_repair.h"

#include <string>
#include <vector>

#include "transfer/download_file.h"
#include "updaters/install_check.h"

namespace virelune {

Result<bool> repairInPlace(const std::optional<EntryRoute>& route, const DownloadIdentity& line, std::string_view image,
                           const ComponentTree& tree, std::string_view root, const ArchiveIndex& kept,
                           InstallTransaction& install) {
  std::vector<std::string> damaged;
  for (const DamagedEntry& entry : checkInstalled(root, kept)) damaged.push_back(entry.path);
  if (damaged.empty()) return true;

  bool downloaded = false;
  if (route) {
    bool lineOpen = false;
    Result<EntryOutcome> repaired = repairByEntries(*route, damaged, root, install, lineOpen);
    if (repaired && repaired->kind == EntryOutcome::done) return true;
    if (!repaired) {
      if (repaired.error().kind != ErrorKind::misfit) return std::unexpected(repaired.error());
      reportMisfit(repaired.error(), lineOpen);
    } else {
      downloaded = true;
    }
  }
  if (!downloaded) {
    if (auto got = downloadComponent(line, image); !got) return std::unexpected(got.error());
  }
  if (auto repaired = repairFromArchive(image, tree, damaged, root, install); !repaired) {
    if (repaired.error().kind != ErrorKind::misfit) return std::unexpected(repaired.error());
    return false;
  }
  return true;
}

}  // namespace virelune
