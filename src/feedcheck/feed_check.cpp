#include "feedcheck/feed_check.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file_system.h"
#include "base/paths.h"
#include "base/text.h"
#include "feedcheck/archive_survey.h"
#include "feedcheck/index_check.h"
#include "feedcheck/verdict_rules.h"
#include "launcher/install_layout.h"
#include "launcher/installers.h"
#include "launcher/run_plan.h"
#include "metadata/archive_index.h"
#include "metadata/component.h"
#include "metadata/manifest.h"
#include "metadata/manifest_fetch.h"
#include "metadata/manifest_signature.h"
#include "metadata/version_record.h"
#include "transfer/download_file.h"
#include "transfer/sha256.h"
#include "transfer/zstd_patch.h"

namespace virelune {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The last entry that set a pair of fields, by the pair's name ("game" for
// "archive" entries as well).
struct EntrySource {
  std::string type;
  std::size_t line = 0;
};
using EntrySources = std::map<std::string, EntrySource, std::less<>>;

// The entry that set `pair`, or none (empty type, line 0).
EntrySource sourceOf(const EntrySources& sources, std::string_view pair) {
  const auto found = sources.find(pair);
  return found == sources.end() ? EntrySource{} : found->second;
}

void note(std::vector<Finding>& findings, std::optional<Finding> finding) {
  if (finding) findings.push_back(std::move(*finding));
}

void note(std::vector<Finding>& findings, std::vector<Finding> more) {
  findings.insert(findings.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Downloads the component's URL to `dest` as its updater would. False when
// there is nothing to look at afterwards.
bool download(ComponentCheck& check, const std::string& dest, const FeedCheckOptions& options) {
  std::vector<Finding>& findings = check.item.findings;
  note(findings, judgeScheme(check.url));
  note(findings, judgeSize(check.size.has_value(), check.malformedSize, !check.pin.empty(), !options.keys.empty(),
                           check.entryType == "game_patch"));
  // Hashed on the way to the disk whatever the pin, so that the pin's
  // verdict, and an unpinned file's hash, need no second read. Bounded by
  // the line's length, as a launcher's download is.
  Result<DownloadedFile> got =
      options.local
          ? copyLocalFile(*options.local, check.url, dest, check.size)
          : downloadToFile(check.url, dest, DownloadOptions{options.progress, options.cancel, {}, true, check.size});
  check.item.checked = true;
  if (!got) {
    findings.push_back(launcherFailure(got.error()));
    return false;
  }
  check.item.size = got->size;
  check.item.contentEncoding = got->contentEncoding;
  check.sha256 = got->sha256;
  note(findings, judgeContentEncoding(got->contentEncoding));
  return true;
}

// Whether the check was interrupted before `check` could be looked at; if so,
// the item says so.
bool interruptedBefore(ComponentCheck& check, const FeedCheckOptions& options) {
  if (!cancelRequested(options.cancel)) return false;
  check.item.findings.push_back(notChecked());
  return true;
}

// The index a ZIP line pins, fetched from beside its archive (read into
// memory, as a launcher reads it) and held against the archive downloaded
// to `archive`: its pin, its text, and every entry.
void checkIndex(ComponentCheck& check, const std::string& archive, const FeedCheckOptions& options) {
  IndexSight sight;
  sight.kind = check.kind;
  sight.pin = check.indexPin;
  sight.archivePinned = !check.pin.empty();
  if (kindRow(check.kind).unpacked && !check.indexPin.empty()) {
    Result<std::string> text = fetchIndexText(check.url, options.local, options.cancel);
    if (!text) {
      sight.fetchFailure = text.error();
    } else {
      Sha256 hash;
      hash.update(*text);
      sight.sha256 = toHex(hash.finish());
      Result<ArchiveIndex> served = parseIndex(*text);
      if (!served) {
        sight.parseFailure = served.error();
      } else if (sight.sha256 == sight.pin) {
        // Only an index a launcher would take is worth reading the
        // archive's every entry for.
        Result<ArchiveIndex> actual = indexOfArchive(archive, options.cancel);
        if (!actual) {
          sight.archiveFailure = actual.error();
        } else {
          sight.entries = actual->entries.size();
          sight.difference = firstIndexDifference(*served, *actual);
        }
      }
    }
  }
  check.indexCheck = judgeIndex(sight);
}

// Downloads the component into `folder` and tries it as its updater would:
// the pin, then what the archive unpacks to, or the data archive's size.
void checkOffered(ComponentCheck& check, const std::string& folder, const FeedCheckOptions& options) {
  std::vector<Finding>& findings = check.item.findings;
  if (auto made = makeDirs(folder, 0700); !made) {
    findings.push_back(launcherFailure(made.error()));
    return;
  }
  const bool signedFeed = !options.keys.empty();
  // The launcher's own names, below the component's folder; the downloads
  // the updaters keep inside the game root stay beside it here, so that the
  // survey of an extracted game root sees only what the archive put there.
  const InstallLayout layout = layoutAt(folder);
  const std::string archive = joinPath({folder, baseName(downloadPath(layout, check.kind))});
  if (!download(check, archive, options)) return;
  const auto judgeThePin = [&] { check.pinCheck = judgePin(check.pin, check.sha256, signedFeed); };
  // The archives are unpacked, which an interruption stops before it starts;
  // the data archive is judged by its size alone.
  switch (check.kind) {
    case ComponentKind::setup: {
      if (interruptedBefore(check, options)) return;
      judgeThePin();
      checkIndex(check, archive, options);
      const SetupArchiveSurvey survey = surveySetupArchive(archive, layout.setup.scratch, bundleName, options.cancel);
      check.bundle = survey.bundle;
      check.shadowSkipped = survey.shadowSkipped;
      check.entries = survey.entries;
      note(findings, judgeSetupArchive(survey));
      return;
    }
    case ComponentKind::audio:
      if (interruptedBefore(check, options)) return;
      judgeThePin();
      checkIndex(check, archive, options);
      {
        const AudioArchiveSurvey survey =
            surveyAudioArchive(archive, layout.gameRoot, layout.audio.audio, options.cancel);
        check.entries = survey.entries;
        note(findings, judgeAudioArchive(survey));
        return;
      }
    case ComponentKind::game:
      judgeThePin();
      checkIndex(check, archive, options);
      note(findings, judgeDataArchive(check.item.size));
      return;
  }
}

// Downloads a game_patch line's patch into `folder` and tries it as the game
// archive update would: its pin, its frame, and applied to the reference
// when the check has one.
void checkPatch(ComponentCheck& check, const std::string& folder, const manifest& m, const FeedCheckOptions& options) {
  std::vector<Finding>& findings = check.item.findings;
  note(findings, judgePatchTarget(check.version, m.gameVersion));
  if (auto made = makeDirs(folder, 0700); !made) {
    findings.push_back(launcherFailure(made.error()));
    return;
  }
  const InstallLayout layout = layoutAt(folder);
  const std::string patch = joinPath({folder, baseName(layout.game.patch)});
  if (!download(check, patch, options) || interruptedBefore(check, options)) return;
  check.pinCheck = judgePatchPin(check.pin, check.sha256, !options.keys.empty());
  if (Result<PatchFrame> frame = readPatchFrame(patch); !frame) {
    findings.push_back(launcherFailure(frame.error()));
    return;
  }
  std::optional<Result<void>> applied;
  if (!options.reference.empty()) {
    applied = applyPatch(options.reference, patch, joinPath({folder, baseName(layout.game.download)}),
                         piecesOf(m, "game").pin, options.cancel, piecesOf(m, "game").size);
  }
  findings.push_back(judgePatchApplied(applied, piecesOf(m, "game").pin, check.from));
}

// Notes what the signature step of the trust sequence gave. The check runs
// it against no rollback floor: it keeps no timestamp and reads none of a
// player's. A failure is the launcher's own error, and the whole feed's
// FAIL; the rest is still checked, so one run shows everything to fix.
void noteSignature(const Result<AcceptedSignature>& accepted, FeedReport& report) {
  if (!accepted) {
    report.manifest.findings.push_back(launcherFailure(accepted.error()));
    return;
  }
  report.signature.verified = true;
  report.signature.keyId = accepted->keyId;
  report.signature.trustedComment = accepted->trustedComment;
  report.signature.timestamp = accepted->timestamp;
}

// The findings about the manifest's lines, as many as a publisher can read:
// a manifest of a million ignored lines must not fill the check's memory (or
// the report) with a finding each. Those past the limit are only counted.
struct LineFindings {
  static constexpr std::size_t listedAtMost = 10000;
  std::vector<Finding> listed;
  std::size_t unlisted = 0;
  Verdict heaviest = Verdict::ok;  // of those not listed

  void add(std::vector<Finding> findings) {
    for (Finding& finding : findings) {
      if (listed.size() < listedAtMost) {
        listed.push_back(std::move(finding));
      } else {
        ++unlisted;
        heaviest = std::max(heaviest, finding.verdict);
      }
    }
  }
};

}  // namespace

FeedReport checkFeed(std::string_view manifestURL, std::string_view workDir, const FeedCheckOptions& options) {
  FeedReport report;
  report.manifestURL = manifestURL;
  report.manifest.name = "manifest";

  options.progress("Checking the manifest...\n");
  const auto manifestStart = Clock::now();
  EntrySources sources;
  LineFindings lineFindings;
  const ManifestLineHook onLine = [&](const ManifestLine& line) {
    lineFindings.add(judgeManifestLine(line));
    if (line.use == ManifestLine::Use::entry) sources[std::string(pairOfType(line.type))] = {line.type, line.number};
  };
  const ManifestTrustOutcome trusted =
      options.local ? runLocalManifestTrust(*options.local, manifestURL, options.keys, onLine)
                    : runManifestTrust(manifestURL, {options.keys, {}, HttpsOptions{options.cancel}, onLine});
  const Result<ReceivedManifest>& received = trusted.received;
  report.manifest.checked = true;
  if (!received) {
    report.manifest.seconds = secondsSince(manifestStart);
    report.interrupted = cancelRequested(options.cancel);
    report.manifest.findings.push_back(launcherFailure(received.error()));
    return report;
  }
  report.manifest.size = static_cast<std::int64_t>(received->size);
  report.signature.required = !options.keys.empty();
  if (trusted.signature) noteSignature(*trusted.signature, report);
  note(report.manifest.findings, std::move(lineFindings.listed));
  note(report.manifest.findings, judgeUnlistedLines(lineFindings.unlisted, lineFindings.heaviest));
  report.manifest.seconds = secondsSince(manifestStart);
  const Result<manifest>& parsed = received->parsed;
  if (!parsed) {
    report.manifest.findings.push_back(launcherFailure(parsed.error()));
    return report;
  }
  const manifest& m = *parsed;

  const std::array<component, 3> components = componentsOf(m);
  report.setupPair = pickSetup(m).entryType;
  note(report.manifest.findings,
       judgeSetupPairs(report.setupPair, sourceOf(sources, "setup").line, sourceOf(sources, "setup_mac").line));

  // Planned as a run on a machine with nothing installed yet, whose bundle
  // question is left to the setup's own verdict (judgeNotOffered), and
  // without the signed feed's pin rule, which judgePin reports per
  // component: so the plan takes every component the manifest offers.
  const Result<RunPlan> plan = planRun(m, versions{}, InstalledState{true}, false);
  if (!plan) report.manifest.findings.push_back(launcherFailure(plan.error()));
  const auto planned = [&](ComponentKind kind) {
    if (!plan) return false;
    for (const RunStep& step : plan->steps) {
      if (step.item.kind == kind) return true;
    }
    return false;
  };

  for (const component& offered : components) {
    ComponentCheck check;
    check.kind = offered.kind;
    check.item.name = offered.name;
    const EntrySource source = sourceOf(sources, offered.entryType);
    check.entryType = source.type;
    check.line = source.line;
    check.version = offered.version;
    check.url = offered.url;
    check.pin = offered.pin;
    check.size = offered.size;
    check.malformedSize = offered.malformedSize;
    check.indexPin = offered.indexPin;
    check.offered = planned(offered.kind);
    report.components.push_back(std::move(check));
  }
  const bool setupOffered = planned(ComponentKind::setup);

  for (ComponentCheck& check : report.components) {
    if (!check.offered) {
      check.item.findings.push_back(judgeNotOffered(check, report.setupPair, setupOffered));
      continue;
    }
    if (interruptedBefore(check, options)) continue;
    options.progress("Checking " + check.item.name + " " + printableText(check.version) + "...\n");
    const std::string folder = joinPath({workDir, check.item.name});
    const auto start = Clock::now();
    checkOffered(check, folder, options);
    check.item.seconds = secondsSince(start);
    // Archives can be large; only one component's files are kept at a time.
    (void)removeTree(folder);
  }

  for (const auto& [from, offered] : m.gamePatches) {
    ComponentCheck check;
    check.kind = ComponentKind::game;
    check.item.name = "patch";
    check.entryType = "game_patch";
    check.line = offered.line;
    check.version = offered.version;
    check.url = offered.url;
    check.pin = offered.pin;
    check.size = offered.size;
    check.malformedSize = offered.malformedSize;
    check.from = from;
    check.offered = !offered.url.empty();
    report.patches.push_back(std::move(check));
  }
  for (std::size_t i = 0; i < report.patches.size(); ++i) {
    ComponentCheck& check = report.patches[i];
    if (!check.offered || interruptedBefore(check, options)) continue;
    options.progress("Checking the patch from " + printableText(check.from) + " to " + printableText(check.version) +
                     "...\n");
    const std::string folder = joinPath({workDir, "patch-" + std::to_string(i + 1)});
    const auto start = Clock::now();
    checkPatch(check, folder, m, options);
    check.item.seconds = secondsSince(start);
    (void)removeTree(folder);
  }
  report.interrupted = cancelRequested(options.cancel);
  return report;
}

}  // namespace virelune
