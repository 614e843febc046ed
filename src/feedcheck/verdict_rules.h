#pragma once
// Every rule by which the feed check turns what it saw into OK, WARN or FAIL,
// in one place: a publisher asking "why is this a WARN?" has this file to
// read. The rest of the check only looks, with the launcher's own code, and
// hands what it saw here.
//
// What the verdicts mean (see Verdict): OK, a launcher run installs it as
// meant; WARN, a run succeeds but the result is likely not what was meant;
// FAIL, a run fails or installs something that cannot work. So every error
// the launcher's own code returns on the way is a FAIL, and so is a check
// that was interrupted before it could look.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "feedcheck/archive_survey.h"
#include "feedcheck/feed_report.h"
#include "metadata/manifest.h"

namespace virelune {

// An error the launcher's own code returned (fetching, parsing or verifying
// the manifest, downloading, unpacking): a run fails the same way. FAIL.
Finding launcherFailure(const Error& error);

// A component not looked at because the check was interrupted first. FAIL,
// so that it never passes for a checked one.
Finding notChecked();

// --- The manifest ---------------------------------------------------------

// A line the launcher ignores, overrides, or reads otherwise than it is
// written (WARN), a pin it cannot read (FAIL), or a line for another system
// (OK); none for a line read as written.
std::vector<Finding> judgeManifestLine(const ManifestLine& line);

// Findings about `count` more lines than the report lists, the heaviest of
// them `heaviest`: one finding of that verdict that counts them; none for
// none.
std::optional<Finding> judgeUnlistedLines(std::size_t count, Verdict heaviest);

// The setup pair that is not used, when the manifest has one: passed over
// for a setup_mac entry with a URL (OK), or used because the setup_mac entry
// has none (WARN). `setupLine` and `setupMacLine` are the lines that set
// each pair, 0 for none.
std::optional<Finding> judgeSetupPairs(std::string_view pairUsed, std::size_t setupLine, std::size_t setupMacLine);

// --- Each component ---------------------------------------------------------

// A component that a run on a fresh machine would not install: a missing
// setup is a FAIL (nothing can install the game); audio or game data missing
// beside an offered setup is a WARN; otherwise OK.
Finding judgeNotOffered(const ComponentCheck& check, std::string_view setupPair, bool setupOffered);

// An http:// URL, which the launcher refuses. FAIL.
std::optional<Finding> judgeScheme(std::string_view url);

// A body marked with an encoding the client does not decode, saved as sent.
// WARN.
std::optional<Finding> judgeContentEncoding(std::string_view contentEncoding);

// The pin against the SHA-256 of the whole download: OK when they match,
// FAIL when they differ; no pin is a FAIL for a signed feed (a launcher with
// keys refuses to download the file) and a WARN for an unsigned one.
Finding judgePin(std::string_view pin, std::string_view sha256, bool signedFeed);

// A line's "size:" piece, before its download: in a signed feed a pinned
// line without one still installs, but nothing bounds what a host sends for
// it (WARN); a malformed one is a missing pin there (FAIL for a component, a
// patch never fetched for a game_patch line: WARN), and no size in an
// unsigned feed (WARN). Nothing for a well-formed size, or for an unsigned
// feed without one.
std::optional<Finding> judgeSize(bool hasSize, bool malformedSize, bool pinned, bool signedFeed, bool patch);

// A setup archive as unpacked and searched: the failure, if any, alone;
// otherwise no program to start (FAIL), no Info.plist (WARN), and the
// bundle's seal (judgeSeal).
std::vector<Finding> judgeSetupArchive(const SetupArchiveSurvey& survey);

// The unpacked bundle's seal, as a Mac checks its resources: each path that
// does not match is a FAIL "sealed resource missing or invalid: <path>" (the
// first ones listed, the rest counted), a seal that holds is an OK "seal of
// N resources verified", and a bundle without one a WARN "bundle is not
// signed" (a Mac's Gatekeeper refuses it when it was downloaded).
void judgeSeal(const SealCheck& seal, std::vector<Finding>& findings);

// An audio archive as extracted: the failure, if any, alone; otherwise files
// outside "Audio/" and an archive that puts nothing there (WARN).
std::vector<Finding> judgeAudioArchive(const AudioArchiveSurvey& survey);

// What the check saw of a line's archive index.
struct IndexSight {
  ComponentKind kind = ComponentKind::setup;
  std::string pin;             // the line's index: pin, "" when none
  bool archivePinned = false;  // the line pins its archive (sha256:)
  // The first step that failed: fetching the index, or (`archiveFailure`)
  // reading the archive's entries.
  std::optional<Error> fetchFailure;
  std::string sha256;  // of the index as fetched
  std::optional<Error> parseFailure;
  std::optional<Error> archiveFailure;
  std::optional<std::string> difference;  // firstIndexDifference's
  std::size_t entries = 0;                // in the archive
};

// A ZIP line's index, as a launcher reads it for an update of only the
// entries that changed: OK when it matches the archive exactly; FAIL when it
// cannot be fetched, differs from its pin (a launcher then refuses it),
// does not parse, or differs from the archive (a launcher would install
// what the index says, checked against bytes that say otherwise); a pinned
// ZIP line without one is a WARN (a launcher takes the whole archive on
// every update), an unpinned one nothing. An index: pin on the data
// archive's line, which no launcher reads, is a WARN.
std::optional<Finding> judgeIndex(const IndexSight& sight);

// A data archive of `size` bytes: empty is a FAIL.
std::optional<Finding> judgeDataArchive(std::int64_t size);

// A patch to `version` where the game line offers `gameVersion`: when they
// differ (once trimmed) no launcher applies it, a WARN.
std::optional<Finding> judgePatchTarget(std::string_view version, std::string_view gameVersion);

// A patch's pin against its download, as judgePin does, except that no pin
// in a signed feed is a WARN: a launcher with keys never fetches the patch
// and downloads the whole archive instead.
Finding judgePatchPin(std::string_view pin, std::string_view sha256, bool signedFeed);

// Whether the patch was applied to the reference archive: OK when it
// applied and its result has the game line's pin (`gamePin`), a WARN when it
// applied but the game line has no pin to tell, FAIL with the launcher's
// cause when it did not apply; without a reference (`applied` empty), a
// WARN that it was not tried.
Finding judgePatchApplied(const std::optional<Result<void>>& applied, std::string_view gamePin, std::string_view from);

}  // namespace virelune
