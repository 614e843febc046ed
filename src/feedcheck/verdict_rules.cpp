#include "feedcheck/verdict_rules.h"

#include <utility>

#include "base/text.h"
#include "transfer/https/response_head.h"

namespace virelune {
namespace {

// Names listed in one finding at most; a framework can hold hundreds of links.
constexpr std::size_t listedNames = 5;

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

// Seal failures listed one finding each, at most; a bundle zipped without
// links can break hundreds, and the first ones show what happened.
constexpr std::size_t listedSealFailures = 20;

}  // namespace

Finding launcherFailure(const Error& error) { return {Verdict::fail, error.message}; }

Finding notChecked() { return {Verdict::fail, "not checked: the check was interrupted"}; }

std::vector<Finding> judgeManifestLine(const ManifestLine& line) {
  std::vector<Finding> findings;
  const auto warn = [&](std::string message) { findings.push_back({Verdict::warn, std::move(message), line.number}); };
  switch (line.use) {
    case ManifestLine::Use::blank:
    case ManifestLine::Use::comment:
      break;
    case ManifestLine::Use::tooFewFields:
      warn("ignored: fewer than three \"|\" fields: " + std::string(line.text));
      break;
    case ManifestLine::Use::unknownType: {
      std::string message = "ignored: unknown type \"" + line.type + "\"";
      if (line.type.starts_with("\xEF\xBB\xBF")) message += " (a byte-order mark is not white space)";
      warn(std::move(message));
      break;
    }
    case ManifestLine::Use::gamePatch:
      if (line.patchFrom.empty()) {
        warn("a game_patch line without a \"from:<version>\" piece, which no launcher uses");
      } else if (line.replaces != 0) {
        warn("replaces the patch from " + std::string(line.patchFrom) + " of line " + std::to_string(line.replaces) +
             ", which is ignored");
      }
      if (line.extraFields) warn("pieces of the game_patch line that are neither from: nor sha256: are ignored");
      break;
    case ManifestLine::Use::entry:
      if (line.replaces != 0) {
        warn("replaces the " + std::string(pairOfType(line.type)) + " entry of line " + std::to_string(line.replaces) +
             ", which is ignored");
      }
      if (line.spacedValues) warn("white space around the version or the URL, which the launcher drops");
      // A launcher reads such a piece as no pin at all: one without keys
      // installs the file unchecked, one with keys refuses to download it.
      if (!line.malformedPin.empty()) {
        findings.push_back({Verdict::fail,
                            "looks like a pin but is not one: \"" + std::string(line.malformedPin) +
                                "\", so a launcher takes the line as unpinned (a pin is sha256: and 64 hex digits)",
                            line.number});
      }
      if (!line.malformedIndexPin.empty()) {
        warn("looks like an index pin but is not one: \"" + std::string(line.malformedIndexPin) +
             "\", so updates take the whole archive (an index pin is index: and 64 hex digits)");
      }
      if (line.extraFields) warn("fields after the URL are ignored (a URL cannot hold \"|\")");
      if (line.type == "setup_win") {
        findings.push_back({Verdict::ok, "setup_win is for Windows; the macOS launcher does not read it", line.number});
      }
      break;
  }
  return findings;
}

std::optional<Finding> judgeUnlistedLines(std::size_t count, Verdict heaviest) {
  if (count == 0) return std::nullopt;
  return Finding{heaviest, std::to_string(count) + " more findings about lines, not listed"};
}

std::optional<Finding> judgeSetupPairs(std::string_view pairUsed, std::size_t setupLine, std::size_t setupMacLine) {
  if (pairUsed == "setup_mac" && setupLine != 0) {
    return Finding{Verdict::ok, "the setup_mac entry is used; this setup entry is not read", setupLine};
  }
  if (pairUsed == "setup" && setupMacLine != 0) {
    return Finding{Verdict::warn, "a setup_mac entry without a URL: the setup entry is used", setupMacLine};
  }
  return std::nullopt;
}

Finding judgeNotOffered(const ComponentCheck& check, std::string_view setupPair, bool setupOffered) {
  if (!kindRow(check.kind).insideBundle) {
    const std::string entry = "the " + std::string(setupPair) + " entry of line " + std::to_string(check.line);
    std::string message;
    if (check.line == 0) {
      message = "no " + std::string(setupPair) + " entry";
    } else if (!check.url.empty()) {
      message = entry + " has a URL but no version, so the launcher never installs it";
    } else {
      message = entry + " has no URL";
    }
    return {Verdict::fail, message + ": a first installation cannot get the game"};
  }
  if (!setupOffered) return {Verdict::ok, "not offered"};
  return {Verdict::warn, "not offered: a setup update installs a bundle without its " +
                             std::string(kindRow(check.kind).installs) + ", and a run installs only what is offered"};
}

std::optional<Finding> judgeScheme(std::string_view url) {
  // The scheme is compared as libcurl compares it: ASCII letters in any case.
  if (!equalsIgnoringAsciiCase(url.substr(0, 7), "http://")) return std::nullopt;
  return Finding{Verdict::fail, "an http:// URL: the launcher fetches https only"};
}

std::optional<Finding> judgeContentEncoding(std::string_view contentEncoding) {
  // Asked of the client itself, so the verdict follows what it decodes.
  if (contentEncoding.empty() || isGzipEncoded(contentEncoding) ||
      equalsIgnoringAsciiCase(contentEncoding, "identity")) {
    return std::nullopt;
  }
  return Finding{Verdict::warn, "answered with Content-Encoding \"" + std::string(contentEncoding) +
                                    "\": the launcher saves such a body as sent, without decoding it"};
}

Finding judgePin(std::string_view pin, std::string_view sha256, bool signedFeed) {
  if (pin.empty()) {
    return signedFeed ? Finding{Verdict::fail, "none: a launcher with feed keys refuses to download it"}
                      : Finding{Verdict::warn, "none: nothing shows the download is the file meant"};
  }
  if (pin == sha256) return {Verdict::ok, "sha256 matches"};
  return {Verdict::fail, "sha256 of the download is " + std::string(sha256) +
                             ": the launcher refuses it as not matching the manifest"};
}

std::vector<Finding> judgeSetupArchive(const SetupArchiveSurvey& survey) {
  if (survey.failure) return {launcherFailure(*survey.failure)};
  std::vector<Finding> findings;
  // The launcher makes the files right inside Contents/MacOS executable and
  // opens the bundle; without one there is nothing for the system to start.
  if (!survey.hasProgram) {
    findings.push_back({Verdict::fail, "the bundle's Contents/MacOS holds no file: the game has no program to start"});
  }
  if (!survey.hasInfoPlist) findings.push_back({Verdict::warn, "the bundle has no Contents/Info.plist"});
  judgeSeal(survey.seal, findings);
  return findings;
}

void judgeSeal(const SealCheck& seal, std::vector<Finding>& findings) {
  if (!seal.sealed) {
    findings.push_back({Verdict::warn, "bundle is not signed"});
    return;
  }
  if (seal.broken.empty()) {
    findings.push_back({Verdict::ok, "seal of " + std::to_string(seal.verified) + " resources verified"});
    return;
  }
  for (std::size_t i = 0; i < seal.broken.size() && i < listedSealFailures; ++i) {
    findings.push_back({Verdict::fail, "sealed resource missing or invalid: " + seal.broken[i]});
  }
  if (seal.broken.size() > listedSealFailures) {
    findings.push_back({Verdict::fail, std::to_string(seal.broken.size() - listedSealFailures) +
                                           " more sealed resources missing or invalid, not listed"});
  }
}

std::vector<Finding> judgeAudioArchive(const AudioArchiveSurvey& survey) {
  if (survey.failure) return {launcherFailure(*survey.failure)};
  std::vector<Finding> findings;
  // The audio update extracts into the game root itself, so a file outside
  // "Audio/" lands beside the data archive, replacing one of the same name.
  if (!survey.outsideAudio.empty()) {
    findings.push_back(
        {Verdict::warn, listed("files outside Audio/, which land in the game root", survey.outsideAudio)});
  }
  if (!survey.audioFilled) {
    findings.push_back(
        {Verdict::warn,
         "nothing lands in Audio/: after the update the game has no audio folder (the old one is in the backup)"});
  }
  return findings;
}

std::optional<Finding> judgeIndex(const IndexSight& sight) {
  if (!kindRow(sight.kind).unpacked) {
    if (sight.pin.empty()) return std::nullopt;
    return Finding{Verdict::warn, "an index: pin on the data archive's line, which no launcher reads"};
  }
  if (sight.pin.empty()) {
    if (!sight.archivePinned) return std::nullopt;
    return Finding{Verdict::warn, "no index: pin; updates take the whole archive"};
  }
  if (sight.fetchFailure) return launcherFailure(*sight.fetchFailure);
  if (sight.sha256 != sight.pin) {
    return Finding{Verdict::fail,
                   "sha256 of the index is " + sight.sha256 + ": the launcher refuses it as not matching the manifest"};
  }
  if (sight.parseFailure) return launcherFailure(*sight.parseFailure);
  if (sight.archiveFailure) {
    return Finding{Verdict::fail, "not compared with the archive: " + sight.archiveFailure->message};
  }
  if (sight.difference) return Finding{Verdict::fail, "does not match the archive: " + *sight.difference};
  return Finding{Verdict::ok, "index of " + std::to_string(sight.entries) + " entries matches the archive"};
}

std::optional<Finding> judgeDataArchive(std::int64_t size) {
  if (size != 0) return std::nullopt;
  return Finding{Verdict::fail, "the data archive is empty"};
}

std::optional<Finding> judgePatchTarget(std::string_view version, std::string_view gameVersion) {
  if (trimSpace(version) == trimSpace(gameVersion)) return std::nullopt;
  return Finding{Verdict::warn, "a patch to version \"" + std::string(version) + "\", but the game line offers \"" +
                                    std::string(gameVersion) + "\": no launcher applies it"};
}

std::optional<Finding> judgeSize(bool hasSize, bool malformedSize, bool pinned, bool signedFeed, bool patch) {
  if (malformedSize) {
    if (!signedFeed) return Finding{Verdict::warn, "a malformed size: piece, which a launcher reads as no size"};
    if (patch) {
      return Finding{Verdict::warn,
                     "a malformed size: piece: a launcher with feed keys never fetches this patch and downloads the "
                     "whole archive"};
    }
    return Finding{Verdict::fail, "a malformed size: piece: a launcher with feed keys refuses to download it"};
  }
  if (!hasSize && pinned && signedFeed) return Finding{Verdict::warn, "no size: a host can send without end"};
  return std::nullopt;
}

Finding judgePatchPin(std::string_view pin, std::string_view sha256, bool signedFeed) {
  if (pin.empty() && signedFeed) {
    return {Verdict::warn, "none: a launcher with feed keys never fetches this patch and downloads the whole archive"};
  }
  return judgePin(pin, sha256, signedFeed);
}

Finding judgePatchApplied(const std::optional<Result<void>>& applied, std::string_view gamePin, std::string_view from) {
  if (!applied) {
    return {Verdict::warn, "not applied: --reference FILE, the archive of version \"" + std::string(from) +
                               "\", applies it as a launcher would"};
  }
  if (!*applied) return launcherFailure(applied->error());
  if (gamePin.empty())
    return {Verdict::warn, "applies to the reference, but the game line has no pin to check the result"};
  return {Verdict::ok, "applies to the reference and gives the archive the game line pins"};
}

}  // namespace virelune
