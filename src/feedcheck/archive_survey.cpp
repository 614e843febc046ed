#include "feedcheck/archive_survey.h"

#include <cstdint>

#include "base/file_system.h"
#include "base/paths.h"
#include "launcher/install_layout.h"
#include "transfer/folder_helpers.h"
#include "transfer/zip/unzip.h"
#include "transfer/zip/zip_reader.h"
#include "updaters/app_bundle.h"
#include "updaters/audio_update.h"
#include "updaters/setup_update.h"

namespace virelune {
namespace {

constexpr std::uint32_t unixLink = 0120000;
constexpr std::uint32_t unixRegular = 0100000;
constexpr std::uint32_t anyExecuteBit = 0111;

// Whether `path` names something inside `folder` ("<folder>/...").
bool isBelow(std::string_view folder, std::string_view path) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// `path` below `folder`, without the folder: "<folder>/a/b" -> "a/b".
std::string relativeTo(std::string_view folder, std::string_view path) {
  return std::string(isBelow(folder, path) ? path.substr(folder.size() + 1) : path);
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

// The link entries below `folder`, relative to it. Extraction writes a link
// as a file holding its target.
std::vector<std::string> linksBelow(const std::vector<ExtractedEntry>& entries, std::string_view folder) {
  std::vector<std::string> links;
  for (const ExtractedEntry& entry : entries) {
    if ((entry.unixMode & unixTypeMask) == unixLink && isBelow(folder, entry.path)) {
      links.push_back(relativeTo(folder, entry.path));
    }
  }
  return links;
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

// Whether any file of any type but a folder stands right inside `folder`.
bool holdsFile(std::string_view folder) {
  Result<std::vector<DirEntry>> listing = listDir(folder);
  if (!listing) return false;
  for (const DirEntry& entry : *listing) {
    if (entry.type != EntryType::directory) return true;
  }
  return false;
}

}  // namespace

SetupArchiveSurvey surveySetupArchive(std::string_view zipPath, std::string_view scratch, std::string_view appName,
                                      const CancelFlag* cancel) {
  SetupArchiveSurvey survey;
  UnpackedSetup unpacked = unpackSetup(zipPath, scratch, appName, cancel, Durability::unflushed);
  // The shadow is looked for even when the search found nothing: a bundle
  // that is only in a shadow is the likeliest reason.
  if (unpacked.extracted) survey.shadowSkipped = hasShadow(scratch, appName, cancel);
  if (!unpacked.bundle) {
    survey.failure = unpacked.bundle.error();
    return survey;
  }
  if (cancelRequested(cancel)) {
    survey.failure = Error{cancelledCause};
    return survey;
  }
  const std::string& bundle = *unpacked.bundle;
  survey.bundle = relativeTo(scratch, bundle);

  const std::string programs = joinPath({bundle, bundleProgramsFolder});
  survey.hasProgram = holdsFile(programs);
  Result<EntryType> plist = entryType(joinPath({bundle, "Contents", "Info.plist"}));
  survey.hasInfoPlist = plist && *plist == EntryType::regular;

  Result<std::vector<ExtractedEntry>> entries = extractedEntries(zipPath, scratch);
  if (!entries) {
    survey.failure = entries.error();
    return survey;
  }
  survey.links = linksBelow(*entries, bundle);
  for (const ExtractedEntry& entry : *entries) {
    if ((entry.unixMode & unixTypeMask) != unixRegular || (entry.unixMode & anyExecuteBit) == 0) continue;
    if (!isBelow(bundle, entry.path) || parentPath(entry.path) == programs) continue;
    survey.misplacedExecutables.push_back(relativeTo(bundle, entry.path));
  }
  return survey;
}

AudioArchiveSurvey surveyAudioArchive(std::string_view zipPath, std::string_view gameRoot, std::string_view audio,
                                      const CancelFlag* cancel) {
  AudioArchiveSurvey survey;
  if (auto made = makeDirs(gameRoot, 0755); !made) {
    survey.failure = made.error();
    return survey;
  }
  if (auto extracted = unpackAudio(zipPath, gameRoot, cancel, Durability::unflushed); !extracted) {
    survey.failure = extracted.error();
    return survey;
  }
  // The audio update extracts into the game root itself, so every file of
  // the archive lands somewhere below it.
  walkTree(gameRoot, [&](const WalkEntry& entry) {
    if (cancelRequested(cancel)) return WalkStep::stop;
    if (entry.error != nullptr || entry.type == EntryType::directory) return WalkStep::proceed;
    if (isBelow(audio, entry.path)) {
      survey.audioFilled = true;
    } else {
      survey.outsideAudio.push_back(relativeTo(gameRoot, entry.path));
    }
    return WalkStep::proceed;
  });
  if (cancelRequested(cancel)) {
    survey.failure = Error{cancelledCause};
    return survey;
  }
  Result<std::vector<ExtractedEntry>> entries = extractedEntries(zipPath, gameRoot);
  if (!entries) {
    survey.failure = entries.error();
    return survey;
  }
  survey.links = linksBelow(*entries, gameRoot);
  return survey;
}

}  // namespace virelune
