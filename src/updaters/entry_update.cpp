#include "updaters/entry_update.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/console.h"
#include "base/file_system.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "transfer/archive_ranges.h"
#include "transfer/download_file.h"
#include "transfer/index_fetch.h"
#include "transfer/resume_record.h"
#include "transfer/zip/entry_spans.h"
#include "transfer/zip/zip_reader.h"
#include "updaters/entry_staging.h"
#include "updaters/install_check.h"

namespace virelune {
namespace {

// What the update knows of the new archive once its list is made: where its
// ranges come from, the image holding what was fetched, and the list.
struct ArchiveParts {
  RangedSource source;
  FileHandle image;
  FetchedDirectory directory;
  EntryList list;
};

// The list of the new archive, its index fetched first when the line lists
// through one; none when the host served the archive whole instead, which
// then stands at the image's path.
Result<std::optional<ArchiveParts>> openParts(const EntryRoute& route) {
  std::optional<ArchiveIndex> index;
  if (route.list == ListSource::index) {
    Result<ArchiveIndex> fetched = fetchIndex(route.line.url, route.indexPin);
    if (!fetched) return std::unexpected(fetched.error());
    index = std::move(*fetched);
  }
  Result<std::optional<RangedSource>> source = downloadComponentOrRanges(route.line, route.image);
  if (!source) return std::unexpected(source.error());
  if (!*source) return std::optional<ArchiveParts>();

  Result<FileHandle> image = createArchiveImage(route.image, (*source)->size);
  if (!image) return std::unexpected(image.error());
  // The image is worth nothing once this fails.
  bool opened = false;
  ScopeGuard dropImage([&] {
    if (!opened) (void)removeEntry(route.image);
  });
  // The tail is a few dozen kilobytes whatever changed; the progress line
  // is the entries'.
  Result<FetchedDirectory> directory =
      fetchCentralDirectory(**source, *image, RangeFetchOptions{[](std::string_view) {}, nullptr});
  if (!directory) return std::unexpected(directory.error());
  Result<ZipArchive> zip = openArchive(route.image);
  if (!zip) return std::unexpected(Error{zip.error().message, ErrorKind::misfit});
  Result<EntryList> list = index ? makeIndexedList(*zip, *index, route.tree) : makeDirectoryList(*zip, route.tree);
  if (!list) return std::unexpected(list.error());
  opened = true;
  return std::optional<ArchiveParts>(
      ArchiveParts{std::move(**source), std::move(*image), std::move(*directory), std::move(*list)});
}

// Fetches the bytes of `records` into the image, with the progress line of
// a download over them.
Result<void> fetchRecords(const ArchiveParts& parts, const std::vector<std::uint64_t>& records, bool& lineOpen) {
  const std::vector<std::size_t> needed(records.begin(), records.end());
  const std::vector<ByteSpan> spans = entrySpans(parts.directory.directory, needed, parts.directory.fetchedFrom);
  // Nothing to fetch still ends as a download does, so the console reads as
  // for a whole update.
  if (spannedBytes(spans) == 0) {
    writeConsole("\rDownloading... 100%\n");
    return {};
  }
  const ConsoleSink progress = [&lineOpen](std::string_view text) {
    writeConsole(text);
    if (!text.empty()) lineOpen = text.back() != '\n';
  };
  return fetchRanges(parts.source, spans, parts.image, RangeFetchOptions{progress, nullptr});
}

// The entries of `index` in the order of their paths: the kept indexes of
// a whole install and of one staged entry by entry list the same entries in
// different orders.
std::vector<IndexEntry> byPath(const ArchiveIndex& index) {
  std::vector<IndexEntry> entries = index.entries;
  std::ranges::sort(entries, {}, &IndexEntry::path);
  return entries;
}

// Whether `installed` is the list's copy: every link's target known, the
// index a copy of the list would keep the very one kept, and the disk
// passing the check against it.
bool installedIsListed(const EntryList& list, const std::optional<InstalledCopy>& installed) {
  if (!installed || !list.targetsKnown) return false;
  ArchiveIndex listed;
  for (const ListedEntry& listedEntry : list.entries) listed.entries.push_back(listedEntry.entry);
  const std::optional<ArchiveIndex> wouldKeep = installed->keptOf(listed);
  return wouldKeep && byPath(*wouldKeep) == byPath(installed->kept) &&
         checkInstalled(installed->root, installed->kept).empty();
}

}  // namespace

ListSource listSourceOf(std::string_view pin, std::string_view indexPin) {
  if (pin.empty()) return ListSource::directory;
  return indexPin.empty() ? ListSource::none : ListSource::index;
}

Result<EntryOutcome> stageByEntries(const EntryRoute& route, const ReuseSource& source, std::string_view staging,
                                    InstallTransaction& install, bool& lineOpen) {
  Result<std::optional<ArchiveParts>> parts = openParts(route);
  if (!parts) return std::unexpected(parts.error());
  if (!*parts) return EntryOutcome{EntryOutcome::whole, {}};
  // Whatever fails from here leaves no image behind; the caller removes it
  // after a success.
  bool staged = false;
  ScopeGuard dropImage([&] {
    if (!staged) (void)removeEntry(route.image);
  });
  if (installedIsListed((*parts)->list, source.installed)) {
    // The console reads as for the update this spares.
    writeConsole("\rDownloading... 100%\n");
    return EntryOutcome{EntryOutcome::current, {}};
  }
  const EntryPlan plan = planEntries((*parts)->list, source.kept);
  if (auto fetched = fetchRecords(**parts, plan.records, lineOpen); !fetched) return std::unexpected(fetched.error());
  Result<ArchiveIndex> index =
      stageEntries((*parts)->list, plan, route.tree, EntrySources{route.image, source.root}, staging, install);
  if (!index) return std::unexpected(index.error());
  staged = true;
  return EntryOutcome{EntryOutcome::staged, std::move(*index)};
}

Result<EntryOutcome> repairByEntries(const EntryRoute& route, std::span<const std::string> damaged,
                                     std::string_view root, InstallTransaction& install, bool& lineOpen) {
  Result<std::optional<ArchiveParts>> parts = openParts(route);
  if (!parts) return std::unexpected(parts.error());
  if (!*parts) return EntryOutcome{EntryOutcome::whole, {}};
  bool repaired = false;
  ScopeGuard dropImage([&] {
    if (!repaired) (void)removeEntry(route.image);
  });
  Result<EntryPlan> plan = planRepair((*parts)->list, damaged);
  if (!plan) return std::unexpected(plan.error());
  if (auto fetched = fetchRecords(**parts, plan->records, lineOpen); !fetched) return std::unexpected(fetched.error());
  if (auto written = repairEntries((*parts)->list, *plan, route.tree, route.image, root, install); !written) {
    return std::unexpected(written.error());
  }
  repaired = true;
  return EntryOutcome{EntryOutcome::done, {}};
}

Result<void> repairFromArchive(std::string_view archive, const ComponentTree& tree,
                               std::span<const std::string> damaged, std::string_view root,
                               InstallTransaction& install) {
  Result<ZipArchive> zip = openArchive(archive);
  if (!zip) return std::unexpected(zip.error());
  Result<EntryList> list = makeDirectoryList(*zip, tree);
  if (!list) return std::unexpected(list.error());
  Result<EntryPlan> plan = planRepair(*list, damaged);
  if (!plan) return std::unexpected(plan.error());
  return repairEntries(*list, *plan, tree, archive, root, install);
}

Result<std::optional<EntryOutcome>> stageOrFallBack(const EntryRoute& route, const ReuseSource& source,
                                                    std::string_view staging, std::string_view scrap,
                                                    InstallTransaction& install, bool& downloaded) {
  bool lineOpen = false;
  Result<EntryOutcome> staged = stageByEntries(route, source, staging, install, lineOpen);
  if (!staged) {
    if (staged.error().kind != ErrorKind::misfit) return std::unexpected(staged.error());
    if (auto removed = install.removeTree(scrap); !removed) return std::unexpected(removed.error());
    reportMisfit(staged.error(), lineOpen);
    return std::optional<EntryOutcome>();
  }
  if (staged->kind == EntryOutcome::whole) {
    downloaded = true;
    return std::optional<EntryOutcome>();
  }
  // The image has given the staged copy all it holds; a failure from here
  // on is no download to resume.
  (void)install.removeEntry(route.image);
  return std::optional<EntryOutcome>(std::move(*staged));
}

DownloadAtEnd::~DownloadAtEnd() {
  if (!complete) return;
  (void)install_.removeEntry(path_);
  (void)install_.removeEntry(resumeRecordPath(path_));
}

Result<bool> firstOrWhole(const std::function<Result<bool>(bool& downloaded)>& first, const DownloadIdentity& line,
                          std::string_view image, bool& complete) {
  bool downloaded = false;
  if (first) {
    Result<bool> done = first(downloaded);
    if (!done) return done;
    complete = *done || downloaded;
    if (*done) return true;
  }
  if (!downloaded) {
    if (auto got = downloadComponent(line, image); !got) return std::unexpected(got.error());
    complete = true;
  }
  return false;
}

void reportMisfit(const Error& misfit, bool lineOpen) {
  if (lineOpen) writeConsole("\n");
  writeConsole("Patch not usable (" + consoleText(misfit.message) + "); downloading the whole archive\n");
}

}  // namespace virelune
