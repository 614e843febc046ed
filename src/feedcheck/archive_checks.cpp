#include "feedcheck/archive_checks.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "base/paths.h"
#include "transfer/folder_helpers.h"
#include "transfer/unzip.h"
#include "transfer/zip_reader.h"
#include "updaters/setup_update.h"

namespace virelune {
namespace {

// Names listed in one finding at most; a framework can hold hundreds of links.
constexpr std::size_t listedNames = 5;

constexpr std::uint32_t unixLink = 0120000;
constexpr std::uint32_t unixRegular = 0100000;
constexpr std::uint32_t anyExecuteBit = 0111;

// Whether the check was asked to stop; if so, the item says so, since what
// was looked at so far tells nothing.
bool stopped(const CancelFlag* cancel, ComponentCheck& check) {
  if (!cancelRequested(cancel)) return false;
  addFinding(check, Verdict::fail, cancelledCause);
  return true;
}

// "<what>: a, b, c and 4 more".
std::string listed(std::string_view what, const std::vector<std::string>& names) {
  std::string out(what);
  out += ": ";
  for (std::size_t i = 0; i < names.size() && i < listedNames; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > listedNames) out += " and " + std::to_string(names.size() - listedNames) + " more";
  return out;
}

// `path` below `folder`, without the folder: "<folder>/a/b" -> "a/b".
std::string relativeTo(std::string_view folder, std::string_view path) {
  if (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/') {
    return std::string(path.substr(folder.size() + 1));
  }
  return std::string(path);
}

// Every file entry of the archive (folder entries left out), with the path
// the extraction into `destDir` gives it. Read after a successful extraction,
// so every name is one the extraction accepted.
struct ExtractedEntry {
  std::string path;
  std::uint32_t unixMode = 0;
};

Result<std::vector<ExtractedEntry>> extractedEntries(std::string_view zipPath, std::string_view destDir) {
  Result<ZipArchive> zip = openArchive(zipPath);
  if (!zip) return std::unexpected(zip.error());
  std::vector<ExtractedEntry> entries;
  const std::uint64_t count = entryCount(*zip);
  for (std::uint64_t index = 0; index < count; ++index) {
    Result<EntryInfo> entry = entryInfo(*zip, index);
    if (!entry) return std::unexpected(entry.error());
    if (entry->folder) continue;
    Result<std::string> path = extractedPath(destDir, entry->name);
    if (!path) return std::unexpected(path.error());
    entries.push_back({std::move(*path), entry->unixMode});
  }
  return entries;
}

bool isLink(const ExtractedEntry& entry) { return (entry.unixMode & unixTypeMask) == unixLink; }

// Extraction writes a link entry as a file holding its target: whatever
// pointed through it (a framework's "Current" version, say) no longer does.
void reportLinks(const std::vector<ExtractedEntry>& entries, std::string_view below, ComponentCheck& check) {
  std::vector<std::string> links;
  for (const ExtractedEntry& entry : entries) {
    if (isLink(entry) && entry.path.starts_with(std::string(below) + "/")) {
      links.push_back(relativeTo(below, entry.path));
    }
  }
  if (!links.empty()) {
    addFinding(check, Verdict::warn,
               listed("link entries, which the launcher writes as text files holding the link's target", links));
  }
}

// Whether a folder named `name` stands inside a "__MACOSX" folder below
// `root`: the shadow that the bundle search passes over. A raised `cancel`
// ends the walk early, with no answer worth keeping.
bool hasShadow(std::string_view root, std::string_view name, const CancelFlag* cancel) {
  // Built by appending: g++ 12 at -O3 mistakes `"/" + std::string` for an
  // overlapping copy (-Wrestrict), which breaks a release build.
  const std::string shadowFolder = std::string("/").append(appleDoubleFolder).append("/");
  bool found = false;
  walkTree(root, [&](const WalkEntry& entry) {
    if (cancelRequested(cancel)) return WalkStep::stop;
    if (entry.error != nullptr || entry.type != EntryType::directory) return WalkStep::proceed;
    std::string rel = "/";
    rel.append(relativeTo(root, entry.path)).append("/");
    if (baseName(entry.path) == name && rel.find(shadowFolder) != std::string::npos) {
      found = true;
      return WalkStep::stop;
    }
    return WalkStep::proceed;
  });
  return found;
}

}  // namespace

void checkSetupArchive(std::string_view zipPath, std::string_view scratch, ComponentCheck& check,
                       const CancelFlag* cancel) {
  if (auto reset = resetDir(scratch); !reset) return addFinding(check, Verdict::fail, reset.error().message);
  if (auto extracted = unzip(zipPath, scratch, cancel); !extracted) {
    return addFinding(check, Verdict::fail, extracted.error().message);
  }
  check.shadowSkipped = hasShadow(scratch, bundleName, cancel);
  if (stopped(cancel, check)) return;
  Result<std::string> bundle = findAppBundle(scratch, bundleName, cancel);
  if (!bundle) return addFinding(check, Verdict::fail, bundle.error().message);
  check.bundle = relativeTo(scratch, *bundle);

  // The launcher makes the files right inside Contents/MacOS executable and
  // opens the bundle; without one there is nothing for the system to start.
  const std::string programs = joinPath({*bundle, "Contents", "MacOS"});
  Result<std::vector<DirEntry>> listing = listDir(programs);
  bool hasProgram = false;
  if (listing) {
    for (const DirEntry& entry : *listing) hasProgram = hasProgram || entry.type != EntryType::directory;
  }
  if (!hasProgram) {
    addFinding(check, Verdict::fail, "the bundle's Contents/MacOS holds no file: the game has no program to start");
  }
  Result<EntryType> plist = entryType(joinPath({*bundle, "Contents", "Info.plist"}));
  if (!plist || *plist != EntryType::regular) {
    addFinding(check, Verdict::warn, "the bundle has no Contents/Info.plist");
  }

  Result<std::vector<ExtractedEntry>> entries = extractedEntries(zipPath, scratch);
  if (!entries) return addFinding(check, Verdict::fail, entries.error().message);
  reportLinks(*entries, *bundle, check);
  // Only the files right inside Contents/MacOS are made executable; any other
  // program keeps the mode extraction gave it (0666 less the umask).
  std::vector<std::string> misplaced;
  for (const ExtractedEntry& entry : *entries) {
    if ((entry.unixMode & unixTypeMask) != unixRegular || (entry.unixMode & anyExecuteBit) == 0) continue;
    if (!entry.path.starts_with(*bundle + "/") || parentPath(entry.path) == programs) continue;
    misplaced.push_back(relativeTo(*bundle, entry.path));
  }
  if (!misplaced.empty()) {
    addFinding(check, Verdict::warn,
               listed("executables outside the top of Contents/MacOS, which the launcher leaves not executable",
                      misplaced));
  }
}

void checkAudioArchive(std::string_view zipPath, std::string_view gameRoot, ComponentCheck& check,
                       const CancelFlag* cancel) {
  if (auto made = makeDirs(gameRoot, 0755); !made) return addFinding(check, Verdict::fail, made.error().message);
  if (auto extracted = unzip(zipPath, gameRoot, cancel); !extracted) {
    return addFinding(check, Verdict::fail, extracted.error().message);
  }
  // The audio update extracts into the game root itself, so a file outside
  // "Audio/" lands beside the data archive, replacing one of the same name.
  const std::string audio = joinPath({gameRoot, "Audio"});
  std::vector<std::string> outside;
  bool audioFilled = false;
  walkTree(gameRoot, [&](const WalkEntry& entry) {
    if (cancelRequested(cancel)) return WalkStep::stop;
    if (entry.error != nullptr || entry.type == EntryType::directory) return WalkStep::proceed;
    if (entry.path.starts_with(audio + "/")) {
      audioFilled = true;
    } else {
      outside.push_back(relativeTo(gameRoot, entry.path));
    }
    return WalkStep::proceed;
  });
  if (stopped(cancel, check)) return;
  if (!outside.empty()) {
    addFinding(check, Verdict::warn, listed("files outside Audio/, which land in the game root", outside));
  }
  if (!audioFilled) {
    addFinding(check, Verdict::warn,
               "nothing lands in Audio/: after the update the game has no audio folder (the old one is in the backup)");
  }
  Result<std::vector<ExtractedEntry>> entries = extractedEntries(zipPath, gameRoot);
  if (!entries) return addFinding(check, Verdict::fail, entries.error().message);
  reportLinks(*entries, gameRoot, check);
}

}  // namespace virelune
