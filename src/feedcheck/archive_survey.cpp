#include "feedcheck/archive_survey.h"

#include <array>
#include <cstdint>
#include <span>

#include "base/file_system.h"
#include "base/paths.h"
#include "launcher/install_layout.h"
#include "transfer/folder_helpers.h"
#include "transfer/zip/archive_plan.h"
#include "transfer/zip/unzip.h"
#include "transfer/zip/zip_entry_stream.h"
#include "transfer/zip/zip_reader.h"
#include "updaters/app_bundle.h"
#include "updaters/audio_update.h"
#include "updaters/setup_update.h"

namespace virelune {
namespace {

// The mode the extraction creates a program with (creationMode).
constexpr std::uint32_t programMode = 0777;

// Whether `path` names something inside `folder` ("<folder>/...").
bool isBelow(std::string_view folder, std::string_view path) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// `path` below `folder`, without the folder: "<folder>/a/b" -> "a/b".
std::string relativeTo(std::string_view folder, std::string_view path) {
  return std::string(isBelow(folder, path) ? path.substr(folder.size() + 1) : path);
}

// Whether entry `index`, stored as `name`, is an AppleDouble companion by
// the extraction's own rule (isAppleDouble, on the place the entry lands
// at), which looks at the first bytes of its data when its place could be
// one's. A name the extraction refuses is no companion: that refusal is the
// extraction's to report.
Result<bool> isCompanion(ZipArchive& zip, std::uint64_t index, std::string_view name) {
  const Result<std::string> place = entryPath(name);
  if (!place || !isAppleDouble(*place, appleDoubleMagic)) return false;
  Result<EntryStream> stream = openEntry(zip, index);
  if (!stream) return std::unexpected(stream.error());
  std::array<char, appleDoubleMagic.size()> head{};
  std::size_t have = 0;
  while (have < head.size()) {
    Result<std::size_t> got = readEntry(*stream, std::span<char>(head).subspan(have));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    have += *got;
  }
  return isAppleDouble(*place, std::string_view(head.data(), have));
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

Result<ArchiveEntryCounts> countEntries(std::string_view zipPath) {
  Result<ZipArchive> zip = openArchive(zipPath);
  if (!zip) return std::unexpected(zip.error());
  ArchiveEntryCounts counts;
  const std::uint64_t count = entryCount(*zip);
  for (std::uint64_t index = 0; index < count; ++index) {
    Result<EntryInfo> entry = entryInfo(*zip, index);
    if (!entry) return std::unexpected(entry.error());
    const EntryKind kind = entryKind(entry->folder, entry->unixMode);
    if (kind == EntryKind::folder) continue;
    Result<bool> companion = isCompanion(*zip, index, entry->name);
    if (!companion) return std::unexpected(companion.error());
    if (*companion) {
      ++counts.appleDouble;
    } else if (kind == EntryKind::link) {
      ++counts.links;
    } else if (creationMode(entry->unixMode) == programMode) {
      ++counts.programs;
    }
  }
  return counts;
}

SetupArchiveSurvey surveySetupArchive(std::string_view zipPath, std::string_view scratch, std::string_view appName,
                                      const CancelFlag* cancel) {
  SetupArchiveSurvey survey;
  // Read before the extraction, so that an archive it refuses is counted too.
  if (Result<ArchiveEntryCounts> counts = countEntries(zipPath)) survey.entries = *counts;
  UnpackedSetup unpacked = unpackSetup(zipPath, scratch, appName, cancel);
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

  survey.seal = checkBundleSeal(bundle, cancel);
  if (survey.seal.interrupted) survey.failure = Error{cancelledCause};
  return survey;
}

AudioArchiveSurvey surveyAudioArchive(std::string_view zipPath, std::string_view gameRoot, std::string_view audio,
                                      const CancelFlag* cancel) {
  AudioArchiveSurvey survey;
  if (Result<ArchiveEntryCounts> counts = countEntries(zipPath)) survey.entries = *counts;
  if (auto made = makeDirs(gameRoot, 0755); !made) {
    survey.failure = made.error();
    return survey;
  }
  if (auto extracted = unpackAudio(zipPath, gameRoot, cancel); !extracted) {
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
  return survey;
}

}  // namespace virelune
