#include "feedcheck/feed_check.h"

#include <chrono>
#include <map>
#include <string>

#include "base/file_system.h"
#include "base/paths.h"
#include "base/text.h"
#include "feedcheck/archive_checks.h"
#include "launcher/update_run.h"
#include "metadata/manifest.h"
#include "metadata/manifest_signature.h"
#include "metadata/version_record.h"
#include "transfer/download_file.h"

namespace virelune {
namespace {

using Clock = std::chrono::steady_clock;

bool cancelled(const FeedCheckOptions& options) { return cancelRequested(options.cancel); }

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The last entry that set a pair of fields, by the pair's name ("game" for
// "archive" entries as well).
struct EntrySource {
  std::string type;
  std::size_t line = 0;
};
using EntrySources = std::map<std::string, EntrySource, std::less<>>;

std::string pairName(std::string_view type) { return type == "archive" ? "game" : std::string(type); }

// What the manifest's own row says about one line the launcher ignores or
// overrides, or reads differently from how it is written.
void noteLine(const ManifestLine& line, CheckedItem& manifest, EntrySources& sources) {
  const auto add = [&](Verdict verdict, std::string message) {
    manifest.findings.push_back({verdict, std::move(message), line.number});
  };
  switch (line.use) {
    case ManifestLine::Use::blank:
    case ManifestLine::Use::comment:
      return;
    case ManifestLine::Use::tooFewFields:
      return add(Verdict::warn, "ignored: fewer than three \"|\" fields: " + std::string(line.text));
    case ManifestLine::Use::unknownType: {
      std::string message = "ignored: unknown type \"" + line.type + "\"";
      if (line.type.starts_with("\xEF\xBB\xBF")) message += " (a byte-order mark is not white space)";
      return add(Verdict::warn, std::move(message));
    }
    case ManifestLine::Use::entry:
      break;
  }
  if (line.replaces != 0) {
    add(Verdict::warn, "replaces the " + pairName(line.type) + " entry of line " + std::to_string(line.replaces) +
                           ", which is ignored");
  }
  if (line.spacedValues) add(Verdict::warn, "white space around the version or the URL, which the launcher drops");
  if (line.extraFields) add(Verdict::warn, "fields after the URL are ignored (a URL cannot hold \"|\")");
  if (line.type == "setup_win") add(Verdict::ok, "setup_win is for Windows; the macOS launcher does not read it");
  sources[pairName(line.type)] = {line.type, line.number};
}

// Downloads the component's URL to `dest` as its updater would. False when
// there is nothing to look at afterwards.
bool download(ComponentCheck& check, const std::string& dest, const FeedCheckOptions& options) {
  if (lowerCase(std::string_view(check.url).substr(0, 7)) == "http://") {
    addFinding(check, Verdict::fail, "an http:// URL: the launcher fetches https only");
  }
  // Hashed on the way to the disk whatever the pin, so that the pin's
  // verdict, and an unpinned file's hash, need no second read.
  Result<DownloadedFile> got =
      downloadToFile(check.url, dest, DownloadOptions{options.progress, options.cancel, {}, true});
  check.item.checked = true;
  if (!got) {
    addFinding(check, Verdict::fail, got.error().message);
    return false;
  }
  check.item.size = got->size;
  check.item.contentEncoding = got->contentEncoding;
  check.sha256 = got->sha256;
  // The client decodes a body marked with exactly "gzip"; any other marking
  // reaches the disk as sent, still encoded.
  const std::string encoding = lowerCase(got->contentEncoding);
  if (!encoding.empty() && encoding != "gzip" && encoding != "identity") {
    addFinding(check, Verdict::warn,
               "answered with Content-Encoding \"" + got->contentEncoding +
                   "\": the launcher saves such a body as sent, without decoding it");
  }
  return true;
}

// Whether the check was interrupted before `check` could be looked at; if so,
// the item says so, so it never passes for a checked one.
bool interruptedBefore(ComponentCheck& check, const FeedCheckOptions& options) {
  if (!cancelled(options)) return false;
  addFinding(check, Verdict::fail, "not checked: the check was interrupted");
  return true;
}

// The pin against the download, received whole. A launcher without keys
// takes an unpinned file as served; one with keys refuses to download it at
// all.
void checkPin(ComponentCheck& check, bool signedFeed) {
  if (check.pin.empty()) {
    check.pinCheck = signedFeed
                         ? Finding{Verdict::fail, "none: a launcher with feed keys refuses to download it"}
                         : Finding{Verdict::warn, "none: nothing shows the download is the file meant"};
  } else if (check.pin == check.sha256) {
    check.pinCheck = Finding{Verdict::ok, "sha256 matches"};
  } else {
    check.pinCheck = Finding{Verdict::fail, "sha256 of the download is " + check.sha256 +
                                                ": the launcher refuses it as not matching the manifest"};
  }
}

void checkOffered(ComponentCheck& check, const std::string& folder, const FeedCheckOptions& options) {
  if (auto made = makeDirs(folder, 0700); !made) return addFinding(check, Verdict::fail, made.error().message);
  if (check.item.name == "setup") {
    const std::string archive = joinPath({folder, "setup.tmp.zip"});
    if (!download(check, archive, options) || interruptedBefore(check, options)) return;
    checkPin(check, !options.keys.empty());
    checkSetupArchive(archive, joinPath({folder, "_setup_unpack"}), check, options.cancel);
  } else if (check.item.name == "audio") {
    const std::string archive = joinPath({folder, "audio.tmp.zip"});
    if (!download(check, archive, options) || interruptedBefore(check, options)) return;
    checkPin(check, !options.keys.empty());
    checkAudioArchive(archive, joinPath({folder, "Game"}), check, options.cancel);
  } else {
    const std::string data = joinPath({folder, "Game.rgssad.new"});
    if (!download(check, data, options)) return;
    checkPin(check, !options.keys.empty());
    if (check.item.size == 0) addFinding(check, Verdict::fail, "the data archive is empty");
  }
}

// Why a component that a run would not install matters, if it does.
void checkNotOffered(ComponentCheck& check, const std::string& setupPair, bool setupOffered) {
  if (check.item.name == "setup") {
    std::string message;
    if (check.line == 0) {
      message = "no " + setupPair + " entry";
    } else if (!check.url.empty()) {
      message = "the " + setupPair + " entry of line " + std::to_string(check.line) +
                " has a URL but no version, so the launcher never installs it";
    } else {
      message = "the " + setupPair + " entry of line " + std::to_string(check.line) + " has no URL";
    }
    message += ": a first installation cannot get the game";
    return addFinding(check, Verdict::fail, std::move(message));
  }
  const std::string what = check.item.name == "audio" ? "audio folder" : "data archive";
  if (!setupOffered) return addFinding(check, Verdict::ok, "not offered");
  addFinding(check, Verdict::warn,
             "not offered: a setup update installs a bundle without its " + what +
                 ", and a run installs only what is offered");
}

// Fetches the manifest's signature through the same client and checks it as
// the launcher does, but against no rollback floor: the check keeps no
// timestamp and reads none of a player's. A failure is the launcher's own
// error, and the whole feed's FAIL; the rest is still checked, so one run
// shows everything to fix.
void checkSignature(std::string_view manifestURL, std::string_view text, FeedReport& report,
                    const FeedCheckOptions& options) {
  Result<std::string> minisig = downloadManifestSignature(manifestURL, HttpsOptions{options.cancel});
  Result<AcceptedSignature> accepted =
      minisig ? verifyManifestSignature(text, *minisig, options.keys, std::nullopt)
              : Result<AcceptedSignature>(std::unexpected(minisig.error()));
  if (!accepted) {
    report.manifest.findings.push_back({Verdict::fail, accepted.error().message});
    return;
  }
  report.signature.verified = true;
  report.signature.keyId = accepted->keyId;
  report.signature.trustedComment = accepted->trustedComment;
  report.signature.timestamp = accepted->timestamp;
}

}  // namespace

FeedReport checkFeed(std::string_view manifestURL, std::string_view workDir, const FeedCheckOptions& options) {
  FeedReport report;
  report.manifestURL = manifestURL;
  report.manifest.name = "manifest";

  options.progress("Checking the manifest...\n");
  const auto manifestStart = Clock::now();
  Result<std::string> text = downloadString(manifestURL, HttpsOptions{options.cancel});
  report.manifest.checked = true;
  if (!text) {
    report.manifest.seconds = secondsSince(manifestStart);
    report.interrupted = cancelled(options);
    report.manifest.findings.push_back({Verdict::fail, text.error().message});
    return report;
  }
  report.manifest.size = static_cast<std::int64_t>(text->size());
  report.signature.required = !options.keys.empty();
  if (report.signature.required) checkSignature(manifestURL, *text, report, options);
  EntrySources sources;
  Result<manifest> parsed =
      parseManifest(*text, [&](const ManifestLine& line) { noteLine(line, report.manifest, sources); });
  report.manifest.seconds = secondsSince(manifestStart);
  if (!parsed) {
    report.manifest.findings.push_back({Verdict::fail, parsed.error().message});
    return report;
  }
  const manifest& m = *parsed;

  const SetupChoice setup = pickSetup(m);
  report.setupPair = setup.entryType;
  if (report.setupPair == "setup_mac" && sources.contains("setup")) {
    report.manifest.findings.push_back(
        {Verdict::ok, "the setup_mac entry is used; this setup entry is not read", sources["setup"].line});
  } else if (report.setupPair == "setup" && sources.contains("setup_mac")) {
    report.manifest.findings.push_back({Verdict::warn, "a setup_mac entry without a URL: the setup entry is used",
                                        sources["setup_mac"].line});
  }

  const auto component = [&](std::string name, std::string pair, std::string version, std::string url,
                             std::string pin) {
    ComponentCheck check;
    check.item.name = std::move(name);
    const EntrySource& source = sources[pair];
    check.entryType = source.type;
    check.line = source.line;
    check.version = std::move(version);
    check.url = std::move(url);
    check.pin = std::move(pin);
    // As the run decides on a machine with nothing installed yet.
    check.offered = shouldUpdate("", check.version) && !check.url.empty();
    return check;
  };
  report.components.push_back(component("setup", report.setupPair, setup.version, setup.url, setup.pin));
  report.components.push_back(component("audio", "audio", m.audioVersion, m.audioURL, m.audioPin));
  report.components.push_back(component("game", "game", m.gameVersion, m.gameURL, m.gamePin));
  const bool setupOffered = report.components.front().offered;

  for (ComponentCheck& check : report.components) {
    if (!check.offered) {
      checkNotOffered(check, report.setupPair, setupOffered);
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
  report.interrupted = cancelled(options);
  return report;
}

}  // namespace virelune
