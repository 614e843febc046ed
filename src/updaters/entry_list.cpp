#include "updaters/entry_list.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>

#include "transfer/zip/crc32.h"
#include "transfer/zip/zip_entry_stream.h"

namespace virelune {
namespace {

constexpr std::string_view indexMismatch = "central directory does not match the index";
constexpr std::string_view notAtTop = "bundle not at the archive's top";
// The folder where archivers on macOS keep AppleDouble shadows of the tree;
// the bundle search never looks inside it (app_bundle.h).
constexpr std::string_view shadowFolder = "__MACOSX";

std::unexpected<Error> misfit(std::string reason) { return fail(std::move(reason), ErrorKind::misfit); }

IndexEntry::Kind indexKind(EntryKind kind) {
  switch (kind) {
    case EntryKind::file:
      return IndexEntry::Kind::file;
    case EntryKind::link:
      return IndexEntry::Kind::link;
    case EntryKind::folder:
      return IndexEntry::Kind::folder;
  }
  return IndexEntry::Kind::file;
}

std::vector<std::string_view> componentsOf(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

std::string asciiFolded(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// Two places, or folders on their way, that only ASCII case tells apart: a
// file system that folds case makes them one.
Result<void> checkCase(std::span<const std::string> places) {
  std::unordered_map<std::string, std::string> seen;
  for (const std::string& place : places) {
    if (place == ".") continue;
    for (std::size_t end = place.find('/');; end = place.find('/', end + 1)) {
      const std::string prefix = place.substr(0, end);
      const auto [known, fresh] = seen.emplace(asciiFolded(prefix), prefix);
      if (!fresh && known->second != prefix) {
        return misfit("names differ only in case: " + known->second + " and " + prefix);
      }
      if (end == std::string::npos) break;
    }
  }
  return {};
}

// Whether the bundle search over the unpacked archive finds exactly the
// folder `name` at its top: no other folder of that name outside the
// AppleDouble shadows, and no file or link standing in its place.
bool bundleAtTop(std::span<const ArchiveEntry> entries, std::span<const std::string> places, std::string_view name) {
  bool found = false;
  for (std::size_t i = 0; i < places.size(); ++i) {
    const std::vector<std::string_view> parts = componentsOf(places[i]);
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const bool folder = k + 1 < parts.size() || entries[i].kind == EntryKind::folder;
      if (parts[k] == shadowFolder && folder) break;
      if (parts[k] != name) continue;
      if (!folder || k != 0) return false;
      found = true;
      break;
    }
  }
  return found;
}

// The list's entry for each of `raw` (the archive's entries with their
// facts, paths as stored) that the component keeps.
Result<EntryList> buildList(std::vector<ArchiveEntry> archive, std::vector<IndexEntry> facts, bool hashed,
                            const ComponentTree& tree) {
  std::vector<std::string> places;
  places.reserve(archive.size());
  for (const ArchiveEntry& entry : archive) {
    Result<std::string> place = entryPath(entry.name);
    if (!place) return std::unexpected(place.error());
    places.push_back(std::move(*place));
  }
  if (auto cased = checkCase(places); !cased) return std::unexpected(cased.error());
  if (tree.kind == ComponentTree::bundle && !bundleAtTop(archive, places, tree.bundleName))
    return misfit(std::string(notAtTop));

  EntryList list;
  list.hashed = hashed;
  list.targetsKnown = hashed;
  std::map<std::string, std::size_t> at;  // place -> its entry in list.entries
  std::vector<bool> replaced;
  for (std::size_t i = 0; i < archive.size(); ++i) {
    std::string path;
    if (tree.kind == ComponentTree::bundle) {
      const std::string top = std::string(tree.bundleName) + "/";
      if (!places[i].starts_with(top)) continue;  // the bundle folder itself, or outside it
      path = places[i].substr(top.size());
    } else {
      const bool folder = places[i] == audioFolder && archive[i].kind == EntryKind::folder;
      if (!folder && !places[i].starts_with(std::string(audioFolder) + "/")) {
        return misfit("entry outside " + std::string(audioFolder) + "/: " + archive[i].name);
      }
      path = places[i];
    }
    const std::size_t slash = path.rfind('/');
    if (std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1).starts_with("._")) {
      return misfit("AppleDouble entry: " + archive[i].name);
    }
    IndexEntry entry = std::move(facts[i]);
    entry.path = path;
    const auto known = at.find(path);
    if (known != at.end()) {
      // A folder entry makes nothing that a file or link at its place would
      // not replace.
      if (entry.kind == IndexEntry::Kind::folder &&
          list.entries[known->second].entry.kind != IndexEntry::Kind::folder) {
        continue;
      }
      replaced[known->second] = true;
    }
    at[path] = list.entries.size();
    list.entries.push_back({std::move(entry), i});
    replaced.push_back(false);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < list.entries.size(); ++i) {
    if (replaced[i]) continue;
    if (kept != i) list.entries[kept] = std::move(list.entries[i]);
    ++kept;
  }
  list.entries.resize(kept);
  list.archive = std::move(archive);
  return list;
}

// The target a link entry holds, read as far as shows whether any system
// takes it (maxLinkTarget + 1 bytes), as the extraction reads it.
Result<std::string> readTarget(ZipArchive& zip, std::uint64_t record) {
  Result<EntryStream> stream = openEntry(zip, record);
  if (!stream) return std::unexpected(stream.error());
  std::string target;
  char buffer[maxLinkTarget + 1];
  while (target.size() <= maxLinkTarget) {
    Result<std::size_t> got = readEntry(*stream, std::span<char>(buffer, maxLinkTarget + 1 - target.size()));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    target.append(buffer, *got);
  }
  return target;
}

}  // namespace

Result<EntryList> makeIndexedList(const ZipArchive& zip, const ArchiveIndex& index, const ComponentTree& tree) {
  if (index.entries.size() != entryCount(zip)) return misfit(std::string(indexMismatch));
  std::vector<ArchiveEntry> archive;
  std::vector<IndexEntry> facts;
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    Result<EntryInfo> info = entryInfo(zip, i);
    if (!info) return std::unexpected(info.error());
    const DirectoryRecord& record = zip.records[i];
    const IndexEntry& listed = index.entries[i];
    const EntryKind kind = entryKind(info->folder, info->unixMode);
    bool same = info->name == listed.path && indexKind(kind) == listed.kind;
    if (same && kind == EntryKind::file) {
      same = indexedMode(info->unixMode) == listed.mode && record.size == listed.size && record.crc == listed.crc32;
    } else if (same && kind == EntryKind::link) {
      // The link's data is its target: the index's must have its size and
      // CRC-32, which the directory records without fetching it.
      const auto* bytes = reinterpret_cast<const unsigned char*>(listed.target.data());
      same = record.size == listed.target.size() && record.crc == updateCrc32(0, bytes, listed.target.size());
    }
    if (!same) return misfit(std::string(indexMismatch));
    archive.push_back({info->name, kind, listed.target});
    facts.push_back(listed);
  }
  Result<EntryList> list = buildList(std::move(archive), std::move(facts), true, tree);
  if (!list) return list;
  if (auto ruled = checkEntryRules(*list, tree); !ruled) return std::unexpected(ruled.error());
  return list;
}

Result<EntryList> makeDirectoryList(const ZipArchive& zip, const ComponentTree& tree) {
  std::vector<ArchiveEntry> archive;
  std::vector<IndexEntry> facts;
  const std::uint64_t count = entryCount(zip);
  for (std::uint64_t i = 0; i < count; ++i) {
    Result<EntryInfo> info = entryInfo(zip, i);
    if (!info) return std::unexpected(info.error());
    const DirectoryRecord& record = zip.records[i];
    const EntryKind kind = entryKind(info->folder, info->unixMode);
    IndexEntry entry;
    entry.kind = indexKind(kind);
    entry.mode = indexedMode(info->unixMode);
    entry.size = record.size;
    entry.crc32 = record.crc;
    archive.push_back({info->name, kind, {}});
    facts.push_back(std::move(entry));
  }
  return buildList(std::move(archive), std::move(facts), false, tree);
}

Result<void> checkEntryRules(const EntryList& list, const ComponentTree& tree) {
  Result<ExtractionPlan> plan = planExtraction(list.archive);
  if (!plan) return std::unexpected(plan.error());
  if (plan->stopsAt) return std::unexpected(*plan->stopsAt);
  if (tree.kind == ComponentTree::bundle) return checkLinksConfined(plan->links, tree.bundleName);
  return {};
}

Result<void> readLinkTargets(EntryList& list, ZipArchive& zip, const ComponentTree& tree) {
  if (!list.targetsKnown) {
    std::unordered_map<std::uint64_t, std::string> targets;
    for (std::size_t record = 0; record < list.archive.size(); ++record) {
      if (list.archive[record].kind != EntryKind::link) continue;
      Result<std::string> target = readTarget(zip, record);
      if (!target) {
        // A failure of the disk is one; anything the archive's bytes say
        // (missing, damaged) means the image is not the archive it should be.
        if (target.error().code != 0) return std::unexpected(target.error());
        return misfit("link " + list.archive[record].name +
                      " not readable from the archive: " + target.error().message);
      }
      list.archive[record].target = *target;
      targets.emplace(record, std::move(*target));
    }
    for (ListedEntry& listed : list.entries) {
      if (listed.entry.kind == IndexEntry::Kind::link) listed.entry.target = targets[listed.record];
    }
    list.targetsKnown = true;
  }
  return checkEntryRules(list, tree);
}

EntryPlan planEntries(const EntryList& list, const ArchiveIndex& kept) {
  std::unordered_map<std::string_view, const IndexEntry*> installed;
  for (const IndexEntry& entry : kept.entries) installed[entry.path] = &entry;
  EntryPlan plan;
  for (std::size_t i = 0; i < list.entries.size(); ++i) {
    const IndexEntry& entry = list.entries[i].entry;
    bool reusable = false;
    if (entry.kind == IndexEntry::Kind::file) {
      const auto found = installed.find(entry.path);
      if (found != installed.end()) {
        const IndexEntry& have = *found->second;
        reusable = have.kind == IndexEntry::Kind::file && have.size == entry.size &&
                   (list.hashed ? have.sha256 == entry.sha256 : have.crc32 == entry.crc32);
      }
    }
    (reusable ? plan.reused : plan.made).push_back(i);
    if (!reusable && entry.kind == IndexEntry::Kind::file) plan.records.push_back(list.entries[i].record);
  }
  if (!list.targetsKnown) {
    for (std::size_t record = 0; record < list.archive.size(); ++record) {
      if (list.archive[record].kind == EntryKind::link) plan.records.push_back(record);
    }
  }
  std::sort(plan.records.begin(), plan.records.end());
  plan.records.erase(std::unique(plan.records.begin(), plan.records.end()), plan.records.end());
  return plan;
}

Result<EntryPlan> planRepair(const EntryList& list, std::span<const std::string> damaged) {
  std::unordered_map<std::string_view, std::size_t> at;
  for (std::size_t i = 0; i < list.entries.size(); ++i) at[list.entries[i].entry.path] = i;
  EntryPlan plan;
  for (const std::string& path : damaged) {
    const auto found = at.find(path);
    if (found == at.end()) return misfit(path + " is not in the archive");
    plan.made.push_back(found->second);
    if (list.entries[found->second].entry.kind == IndexEntry::Kind::file) {
      plan.records.push_back(list.entries[found->second].record);
    }
  }
  if (!list.targetsKnown) {
    for (std::size_t record = 0; record < list.archive.size(); ++record) {
      if (list.archive[record].kind == EntryKind::link) plan.records.push_back(record);
    }
  }
  std::sort(plan.made.begin(), plan.made.end());
  plan.made.erase(std::unique(plan.made.begin(), plan.made.end()), plan.made.end());
  std::sort(plan.records.begin(), plan.records.end());
  plan.records.erase(std::unique(plan.records.begin(), plan.records.end()), plan.records.end());
  return plan;
}

}  // namespace virelune
