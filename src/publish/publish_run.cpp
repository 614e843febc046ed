#include "publish/publish_run.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <utility>
#include <vector>

#include "base/file_system.h"
#include "base/paths.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "feedcheck/feed_check.h"
#include "feedcheck/index_check.h"
#include "feedcheck/local_feed.h"
#include "feedcheck/report_format.h"
#include "metadata/archive_index.h"
#include "metadata/manifest.h"
#include "metadata/manifest_signature.h"
#include "publish/minisign_signer.h"
#include "publish/patch_maker.h"
#include "publish/previous_release.h"
#include "publish/release_tree.h"
#include "publish/release_version.h"
#include "publish/staging.h"
#include "publish/zip_writer.h"
#include "transfer/file_digest.h"
#include "transfer/sha256.h"

namespace virelune {
namespace {

constexpr std::string_view bundleName = "Virelune.app";
constexpr std::string_view audioName = "Audio";
constexpr std::string_view archiveName = "Game.rgssad";
// A patch at least this share of the whole archive saves a player little
// over the archive itself, and costs a decode: it is not offered.
constexpr double largestPatchShare = 0.6;

std::string isoTime(std::int64_t seconds) {
  const std::time_t at = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&at, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string entryLine(std::string_view type, std::string_view version, std::string_view url, const WrittenFile& file) {
  return std::string(type) + "|" + std::string(version) + "|" + std::string(url) + "|sha256:" + file.sha256 +
         "|size:" + std::to_string(file.size);
}

// Writes `text` to `path`, created fresh, and gives its SHA-256.
Result<std::string> writeHashed(const std::string& path, std::string_view text) {
  Result<FileHandle> file = createFresh(path, O_WRONLY, 0644);
  if (!file) return std::unexpected(file.error());
  if (Result<void> w = writeAll(*file, text); !w) return std::unexpected(w.error());
  if (Result<void> closed = closeFile(*file); !closed) return std::unexpected(closed.error());
  Sha256 hash;
  hash.update(text);
  return toHex(hash.finish());
}

// One component of the release: its option, its item in --release, its
// manifest type and the name its file gets below `out`.
struct ReleasedComponent {
  std::string_view option;
  std::string_view item;
  std::string_view type;
  const std::optional<std::string>* version;
  std::optional<PreviousLine> PreviousRelease::*previous;
};

// Whether `item` is in the release: a folder (the bundle, the audio) or a
// file (the data archive), never a link to one.
Result<bool> present(const std::string& path, EntryType wanted) {
  Result<EntryType> type = entryType(path);
  if (!type) {
    if (type.error().kind == ErrorKind::notFound) return false;
    return std::unexpected(type.error());
  }
  if (*type != wanted) {
    return fail("--release: " + path + (wanted == EntryType::directory ? " is not a folder" : " is not a file"));
  }
  return true;
}

Result<std::int64_t> parseEpoch(const std::string& text) {
  const std::optional<std::uint64_t> value = parseDecimal(text);
  if (!value || *value > static_cast<std::uint64_t>(INT64_MAX)) {
    return fail("SOURCE_DATE_EPOCH: \"" + printableText(text) + "\" is not a number of seconds");
  }
  return static_cast<std::int64_t>(*value);
}

// The new version of a component against the release before: a new
// version is made; the same version is carried over when its bytes are the
// same, and refused when they are not.
enum class Fate { make, carry };

Result<Fate> fateOf(std::string_view type, const std::string& version, const std::string& sha256,
                    const std::optional<PreviousLine>& previous, const std::string& previousFolder) {
  if (!previous || previous->version != version) return Fate::make;
  std::string before = previous->pin;
  if (before.empty()) {
    Result<Sha256Digest> hashed = fileDigest(joinPath({previousFolder, previous->path}));
    if (!hashed) return fail("--previous: " + hashed.error().message);
    before = toHex(*hashed);
  }
  if (before != sha256) {
    return fail(std::string(type) + ": version " + printableText(version) + " again with other content");
  }
  return Fate::carry;
}

// Whether every name and target of `index` can stand on an index line.
bool indexable(const ArchiveIndex& index) {
  return std::ranges::all_of(index.entries, [](const IndexEntry& entry) {
    return isIndexableText(entry.path) && (entry.kind != IndexEntry::Kind::link || isIndexableText(entry.target));
  });
}

// Copies the file of a line of the release before into the staging,
// checking it against that line's pin, and gives the line to carry. A ZIP
// (`zip`) keeps the index its line pins, checked against that pin; a ZIP
// line of an older release without one gains one, `packed` when this run
// packed the same bytes, otherwise read from the archive itself (an archive
// whose entries no index can list is carried as it was).
Result<std::string> carryOver(Staging& staging, const std::string& previousFolder, const PreviousLine& line,
                              const CancelFlag* cancel, bool zip = false, const ArchiveIndex* packed = nullptr) {
  Result<std::string> temporary = staging.place(line.path);
  if (!temporary) return std::unexpected(temporary.error());
  const std::string source = joinPath({previousFolder, line.path});
  Result<WrittenFile> copied = copyHashed(source, *temporary, cancel);
  if (!copied) return fail("--previous: " + copied.error().message);
  if (!line.pin.empty() && copied->sha256 != line.pin) {
    return fail("--previous: " + source + " does not match its pin in the manifest");
  }
  if (!zip) return line.text;
  const std::string index = line.path + std::string(indexSuffix);
  Result<std::string> indexTemporary = staging.place(index);
  if (!indexTemporary) return std::unexpected(indexTemporary.error());
  if (!line.indexPin.empty()) {
    Result<WrittenFile> copiedIndex = copyHashed(joinPath({previousFolder, index}), *indexTemporary, cancel);
    if (!copiedIndex) return fail("--previous: " + copiedIndex.error().message);
    if (copiedIndex->sha256 != line.indexPin) {
      return fail("--previous: " + joinPath({previousFolder, index}) +
                  " does not match its index: pin in the manifest");
    }
    return line.text;
  }
  Result<ArchiveIndex> read = packed ? Result<ArchiveIndex>(*packed) : indexOfArchive(*temporary, cancel);
  if (!read || !indexable(*read)) {
    if (cancelRequested(cancel)) return fail(cancelledCause);
    staging.forget(*indexTemporary);
    return line.text;
  }
  Result<std::string> hashed = writeHashed(*indexTemporary, formatIndex(*read));
  if (!hashed) return std::unexpected(hashed.error());
  return line.text + "|" + std::string(indexPinLabel) + *hashed;
}

}  // namespace

Result<PublishOutcome> publishRelease(const PublishOptions& options) {
  // The arguments, before anything is read.
  if (!options.baseURL.starts_with("https://") || !options.baseURL.ends_with("/")) {
    return fail("--base-url: " + printableText(options.baseURL) + " is not an https URL ending in /");
  }
  const std::array<ReleasedComponent, 3> released = {{
      {"--setup-version", bundleName, "setup_mac", &options.setupVersion, &PreviousRelease::setup},
      {"--audio-version", audioName, "audio", &options.audioVersion, &PreviousRelease::audio},
      {"--game-version", archiveName, "game", &options.gameVersion, &PreviousRelease::game},
  }};
  // The release folder itself may be reached through a link; what is in it
  // is taken as it is.
  if (!exists(options.release + "/.")) return fail("--release: " + options.release + ": no such folder");
  std::array<bool, 3> inRelease{};
  for (std::size_t i = 0; i < released.size(); ++i) {
    const ReleasedComponent& component = released[i];
    if (*component.version) {
      if (Result<void> ok = checkReleaseVersion(component.option, **component.version); !ok)
        return std::unexpected(ok.error());
    }
    const std::string path = joinPath({options.release, component.item});
    Result<bool> here = present(path, i == 2 ? EntryType::regular : EntryType::directory);
    if (!here) return std::unexpected(here.error());
    inRelease[i] = *here;
    if (*here && !*component.version) {
      return fail("--release holds " + std::string(component.item) + " but no " + std::string(component.option) +
                  " is given");
    }
    if (!*here && *component.version) {
      return fail(std::string(component.option) + " is given but --release holds no " + std::string(component.item));
    }
  }

  bool madeOut = false;
  if (Result<EntryType> type = entryType(options.out); !type) {
    if (type.error().kind != ErrorKind::notFound) return std::unexpected(type.error());
    madeOut = true;
  } else {
    if (*type != EntryType::directory) return fail("--out: " + options.out + " is not a folder");
    Result<std::vector<DirEntry>> entries = listDir(options.out);
    if (!entries) return std::unexpected(entries.error());
    if (!entries->empty()) return fail("--out: " + options.out + " is not empty");
  }

  std::vector<FeedPublicKey> keys;
  if (!options.publicKey.empty()) {
    Result<FeedPublicKey> key = readPublicKeyFile(options.publicKey);
    if (!key) return fail("--public-key: " + key.error().message);
    keys = {*key};
  }
  if (!options.secretKey.empty() && !exists(options.secretKey)) {
    return fail("--sign: " + options.secretKey + ": no such file");
  }

  PreviousRelease previous;
  if (!options.previous.empty()) {
    Result<PreviousRelease> read = readPrevious(options.previous, options.baseURL);
    if (!read) return std::unexpected(read.error());
    previous = std::move(*read);
  }
  if (!inRelease[0] && !inRelease[1] && !inRelease[2] && !previous.setup && !previous.audio && !previous.game) {
    return fail("--release holds none of " + std::string(bundleName) + ", " + std::string(audioName) + ", " +
                std::string(archiveName) + ", and there is no --previous to carry them from");
  }

  // What the archives hold, read and checked before anything is written.
  std::array<std::optional<ReleaseTree>, 2> trees;
  for (std::size_t i = 0; i < 2; ++i) {
    if (!inRelease[i]) continue;
    Result<ReleaseTree> tree = readReleaseTree(joinPath({options.release, released[i].item}), released[i].item, i == 0);
    if (!tree) return fail(std::string(released[i].type) + ": " + tree.error().message);
    trees[i] = std::move(*tree);
  }
  if (inRelease[0]) {
    const std::string macOS = std::string(bundleName) + "/Contents/MacOS/";
    if (std::ranges::none_of(trees[0]->entries, [&](const PackedEntry& e) { return e.name == macOS; })) {
      return fail("setup_mac: " + joinPath({options.release, bundleName}) + " has no Contents/MacOS/ folder");
    }
  }
  const std::string archivePath = joinPath({options.release, archiveName});
  // Each archive's entries are dated SOURCE_DATE_EPOCH, or else the newest
  // change in what that archive holds: a new data archive beside an
  // unchanged bundle must leave the bundle's bytes, and so its pin, as they
  // were.
  std::optional<std::int64_t> epoch;
  if (options.sourceDateEpoch) {
    Result<std::int64_t> parsed = parseEpoch(*options.sourceDateEpoch);
    if (!parsed) return std::unexpected(parsed.error());
    epoch = *parsed;
  }

  if (madeOut) {
    if (Result<void> made = makeDirs(options.out, 0755); !made) return std::unexpected(made.error());
  }
  Staging staging(options.out, madeOut);
  const std::string& base = options.baseURL;

  // Each component's line of the new manifest, in the manifest's order.
  std::array<std::string, 3> lines;
  std::vector<std::string> patchLines;
  bool gameCarried = false;
  std::string madePatchFrom;
  for (std::size_t i = 0; i < released.size(); ++i) {
    const ReleasedComponent& component = released[i];
    const std::optional<PreviousLine>& before = previous.*component.previous;
    if (!inRelease[i]) {
      if (!before) continue;
      options.progress(std::string(component.type) + " " + printableText(before->version) + ": carried over\n");
      Result<std::string> carried = carryOver(staging, options.previous, *before, options.cancel, i < 2);
      if (!carried) return std::unexpected(carried.error());
      lines[i] = std::move(*carried);
      gameCarried = gameCarried || i == 2;
      continue;
    }
    const std::string& version = **component.version;
    const std::string relative = i == 0   ? "setup/Virelune-" + version + ".zip"
                                 : i == 1 ? "audio/Audio-" + version + ".zip"
                                          : "game/Game-" + version + ".rgssad";
    Result<std::string> temporary = staging.place(relative);
    if (!temporary) return std::unexpected(temporary.error());
    Result<WrittenFile> written = WrittenFile{};
    // A ZIP's index, written beside it and pinned on its line.
    std::optional<ArchiveIndex> index;
    std::string indexTemporary;
    std::string indexPin;
    if (i < 2) {
      options.progress("Packing " + std::string(component.item) + " (" + std::string(component.type) + " " +
                       printableText(version) + ")...\n");
      const ZipOptions zip{dosDateTime(epoch ? *epoch : trees[i]->newestChange), options.threads, options.cancel};
      Result<WrittenZip> packed = writeZip(trees[i]->entries, *temporary, zip);
      if (!packed) return std::unexpected(packed.error());
      written = packed->file;
      Result<std::string> placed = staging.place(relative + std::string(indexSuffix));
      if (!placed) return std::unexpected(placed.error());
      indexTemporary = *placed;
      Result<std::string> hashed = writeHashed(indexTemporary, formatIndex(packed->index));
      if (!hashed) return std::unexpected(hashed.error());
      indexPin = *hashed;
      index = std::move(packed->index);
    } else {
      options.progress("Copying " + std::string(archiveName) + " (game " + printableText(version) + ")...\n");
      written = copyHashed(archivePath, *temporary, options.cancel);
    }
    if (!written) return std::unexpected(written.error());
    Result<Fate> fate = fateOf(component.type, version, written->sha256, before, options.previous);
    if (!fate) return std::unexpected(fate.error());
    if (*fate == Fate::carry) {
      options.progress(std::string(component.type) + " " + printableText(version) + ": unchanged, carried over\n");
      staging.forget(*temporary);
      if (!indexTemporary.empty()) staging.forget(indexTemporary);
      Result<std::string> carried =
          carryOver(staging, options.previous, *before, options.cancel, i < 2, index ? &*index : nullptr);
      if (!carried) return std::unexpected(carried.error());
      lines[i] = std::move(*carried);
      gameCarried = gameCarried || i == 2;
      continue;
    }
    lines[i] = entryLine(component.type, version, base + relative, *written);
    if (!indexPin.empty()) lines[i] += "|" + std::string(indexPinLabel) + indexPin;
    if (i != 2 || !before) continue;

    // A new data archive: the patch from the one before, when it pays.
    const std::string patchRelative = "game/Game-" + before->version + "-to-" + version + ".rgssad.zst";
    Result<std::string> patchTemporary = staging.place(patchRelative);
    if (!patchTemporary) return std::unexpected(patchTemporary.error());
    options.progress("Making the patch from game " + printableText(before->version) + "...\n");
    Result<WrittenFile> patch = makePatch(joinPath({options.previous, before->path}), archivePath, *patchTemporary,
                                          options.threads, options.cancel);
    if (!patch) return fail("game_patch: " + patch.error().message);
    if (static_cast<double>(patch->size) >= largestPatchShare * static_cast<double>(written->size)) {
      options.progress("The patch (" + std::to_string(patch->size) +
                       " bytes) is not smaller than 60 % of the archive: left out\n");
      staging.forget(*patchTemporary);
      continue;
    }
    patchLines.push_back(entryLine("game_patch", version, base + patchRelative, *patch) + "|from:" + before->version);
    madePatchFrom = before->version;
  }
  // A carried data archive keeps its patches; a new one has only its own.
  if (gameCarried) {
    for (const PreviousLine& patch : previous.patches) {
      Result<std::string> carried = carryOver(staging, options.previous, patch, options.cancel);
      if (!carried) return std::unexpected(carried.error());
      patchLines.push_back(std::move(*carried));
    }
  }

  std::string text = "# virelune-publish " + isoTime(options.now) + "\n";
  for (const std::string& line : lines) {
    if (!line.empty()) text += line + "\n";
  }
  for (const std::string& line : patchLines) text += line + "\n";

  // The manifest is written, and signed, under its own name in a folder of
  // its own, so that the signature's trusted comment names
  // patchmanifest.txt; both are moved into place after every other file.
  const std::string signingFolder = joinPath({options.out, "0_manifest", ".partial"});
  if (Result<void> made = makeDirs(signingFolder, 0755); !made) return std::unexpected(made.error());
  const std::string signingManifest = joinPath({signingFolder, baseName(manifestPath)});
  {
    Result<FileHandle> file = createFresh(signingManifest, O_WRONLY, 0644);
    if (!file) return std::unexpected(file.error());
    if (Result<void> w = writeAll(*file, text); !w) return std::unexpected(w.error());
    if (Result<void> closed = closeFile(*file); !closed) return std::unexpected(closed.error());
  }
  if (!options.secretKey.empty()) {
    options.progress("Signing the manifest with minisign...\n");
    if (Result<void> signedManifest = signWithMinisign(signingManifest, options.secretKey); !signedManifest) {
      return std::unexpected(signedManifest.error());
    }
  }
  // The last moment a stop leaves `out` as it was found.
  if (cancelRequested(options.cancel)) return fail(cancelledCause);
  if (Result<void> committed = staging.commit(); !committed) return std::unexpected(committed.error());
  const std::string finalManifest = joinPath({options.out, manifestPath});
  for (const std::string_view suffix : {"", ".minisig"}) {
    if (suffix == ".minisig" && options.secretKey.empty()) continue;
    const std::string from = signingManifest + std::string(suffix);
    if (Result<void> synced = syncPath(from); !synced) return std::unexpected(synced.error());
    if (Result<void> renamed = renamePath(from, finalManifest + std::string(suffix)); !renamed) {
      return std::unexpected(renamed.error());
    }
  }
  if (Result<void> removed = removeEntry(signingFolder); !removed) return std::unexpected(removed.error());
  if (Result<void> synced = syncPath(parentPath(finalManifest)); !synced) return std::unexpected(synced.error());
  options.progress("Wrote " + options.out + ":\n" + text);

  PublishOutcome outcome;
  if (options.check) {
    Result<std::string> workDir = makeTempDir("virelune-publish-check.");
    if (!workDir) return std::unexpected(workDir.error());
    const LocalFeed local{options.out, base};
    // The patch made here applies to the release before's archive.
    const std::string reference =
        madePatchFrom.empty() ? std::string() : joinPath({options.previous, previous.game->path});
    FeedCheckOptions checkOptions{options.progress, options.cancel, keys, reference};
    checkOptions.local = &local;
    FeedReport report = checkFeed(base + std::string(manifestPath), *workDir, checkOptions);
    (void)removeTree(*workDir);
    if (keys.empty()) {
      report.manifest.findings.push_back(
          {Verdict::warn, "signature not checked: give --public-key with the .pub of the signing key", 0});
    }
    options.progress(reportText(report));
    outcome.checked = true;
    outcome.checkFailed = report.verdict() == Verdict::fail;
  }
  if (options.secretKey.empty()) {
    options.progress(
        "The feed is unsigned: only a launcher built without public keys accepts it (sign with --sign KEY)\n");
  }
  return outcome;
}

}  // namespace virelune
