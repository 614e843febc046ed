#pragma once
// An update of a ZIP component that fetches only the entries that changed:
// the archive's list (its published index, or its central directory), the
// tail and the changed entries' bytes by HTTP ranges into an image of the
// archive, and the new copy staged from the installed copy's unchanged
// files and those entries (entry_list.h, entry_staging.h). Whatever does not
// fit that way is a misfit (ErrorKind::misfit), and the update takes the
// whole archive instead.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/install_transaction.h"
#include "metadata/archive_index.h"
#include "transfer/resume_record.h"
#include "updaters/entry_list.h"

namespace virelune {

// Where the list of a new copy comes from, as its manifest line allows.
enum class ListSource {
  none,       // the whole archive: a pinned line without an index pin
  index,      // the published index, checked against its pin
  directory,  // the central directory: an unpinned line already trusts its host
};

// A pinned line (`pin`) lists its entries only through a pinned index
// (`indexPin`): the index is what the pin's signature reaches. An unpinned
// line takes the central directory's sizes and CRC-32s.
ListSource listSourceOf(std::string_view pin, std::string_view indexPin);

// The installed copy as the update finds it: its root, its kept index, and
// the kept index the component would have from a copy of a list's entries.
// A list whose copy would be kept exactly as `kept`, with nothing to fetch,
// over a copy that passes the check against `kept`, is the copy installed
// already (a run cut after the swap and before the record): nothing is
// staged then.
struct InstalledCopy {
  std::string root;
  ArchiveIndex kept;
  std::function<std::optional<ArchiveIndex>(const ArchiveIndex&)> keptOf;
};

// The copy whose unchanged files a new one reuses: its root and the kept
// index of what was installed there (the installed copy's, or after a setup
// update the previous bundle's), and the installed copy, when it has a kept
// index.
struct ReuseSource {
  std::string root;
  ArchiveIndex kept;
  std::optional<InstalledCopy> installed = {};
};

// One entry-by-entry update or repair of a ZIP component.
struct EntryRoute {
  DownloadIdentity line;  // the manifest line: URL, version, pin, size
  std::string indexPin;   // its index pin, when `list` is ListSource::index
  ListSource list = ListSource::none;
  std::string image;   // the component's download path, where the image of the archive goes
  ComponentTree tree;  // which part of the archive the component keeps
};

// What the route got to.
struct EntryOutcome {
  enum Kind {
    staged,   // the new copy stands in the staging folder, verified
    whole,    // the host served the archive whole: it stands at the image's path, as a download leaves it
    done,     // a repair: the damaged paths are written again
    current,  // the installed copy is the one offered: nothing to stage
  };
  Kind kind = whole;
  // staged: the staged copy's index, paths relative to the staging folder.
  ArchiveIndex index;
};

// Stages the new copy of `route` in `staging` (its root, emptied first),
// reusing `source`'s unchanged files. The index (when the line lists through
// one) is fetched first, then the archive with the plain request of a whole
// download (downloadComponentOrRanges); an answer that cannot be fetched in
// ranges is the whole download, and the outcome `whole`. The download's
// progress line counts the entries' bytes to fetch; the tail's fetch shows
// none; `lineOpen` tells afterwards whether that line was left open.
// Misfits come back as ErrorKind::misfit with the reason a player is shown;
// a failed download, a disk error and an archive the extraction refuses are
// errors as a whole update has them.
Result<EntryOutcome> stageByEntries(const EntryRoute& route, const ReuseSource& source, std::string_view staging,
                                    InstallTransaction& install, bool& lineOpen);

// Writes again, in place below `root`, the entries at `damaged` (paths
// relative to it), fetched as stageByEntries fetches them; outcome `done`,
// or `whole` when the host served the archive whole (it then stands at the
// image's path, and repairFromArchive finishes the repair from it).
Result<EntryOutcome> repairByEntries(const EntryRoute& route, std::span<const std::string> damaged,
                                     std::string_view root, InstallTransaction& install, bool& lineOpen);

// Writes again, in place below `root`, the entries at `damaged` from the
// whole archive at `archive` (a complete download).
Result<void> repairFromArchive(std::string_view archive, const ComponentTree& tree,
                               std::span<const std::string> damaged, std::string_view root,
                               InstallTransaction& install);

// stageByEntries for an updater: the staged (or current) outcome; or none
// when the whole archive is to be installed instead, which then stands at
// the image's path (`downloaded`) or, after a misfit, is yet to be fetched:
// the misfit removes `scrap` (the staging folder or the one holding it) and
// is reported (reportMisfit). Other errors come back as they are.
Result<std::optional<EntryOutcome>> stageOrFallBack(const EntryRoute& route, const ReuseSource& source,
                                                    std::string_view staging, std::string_view scrap,
                                                    InstallTransaction& install, bool& downloaded);

// The component's download at `path` (its archive, or the archive's image),
// removed with its resume note when the update ends, once it is complete
// (`complete`): a download that failed stays for the next start to resume.
class DownloadAtEnd {
 public:
  DownloadAtEnd(InstallTransaction& install, std::string_view path) : install_(install), path_(path) {}
  ~DownloadAtEnd();
  DownloadAtEnd(const DownloadAtEnd&) = delete;
  DownloadAtEnd& operator=(const DownloadAtEnd&) = delete;

  bool complete = false;

 private:
  InstallTransaction& install_;
  std::string path_;
};

// How an update of a ZIP component gets its new copy: `first` (a repair,
// or an update entry by entry; none when the line allows neither) says true
// once it has done the update, or leaves the whole install to the caller,
// with the whole archive at the image (`downloaded`) or not yet fetched;
// then the whole download of `line` to `image` follows. True when `first`
// did the update. `complete` is set once the image or the archive at
// `image` is complete, so that the update's end may remove it: a failed
// download stays for the next start to resume.
Result<bool> firstOrWhole(const std::function<Result<bool>(bool& downloaded)>& first, const DownloadIdentity& line,
                          std::string_view image, bool& complete);

// The line a misfit is shown with before the whole archive is fetched:
// "Patch not usable (<reason>); downloading the whole archive", on a line
// of its own after a progress line left open (`lineOpen`).
void reportMisfit(const Error& misfit, bool lineOpen);

}  // namespace virelune
