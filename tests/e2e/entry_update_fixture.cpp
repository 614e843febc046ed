/*
 * Builds two-version sample content, serves it with a manifest, and computes what an update should
 * request and leave on disk. Item lists made from a tag go into a Release; offer packs and routes
 * them and publishes the manifest, after which runOk runs the launcher. Both read signer_, so it
 * has to be set before offer for the signature and the launcher to agree. changedEntries yields
 * names in the form expectedRanges takes, and that function derives the ranges from the archive
 * bytes alone. digestTree and show turn an installed tree into text that can be compared.
 */
#include "e2e/entry_update_fixture.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/file_system.h"
#include "support/file_tree.h"
#include "support/printable.h"
#include "support/sha256_of.h"
#include "support/zip_index_text.h"

namespace virelune::testing {

namespace {

// Hashes the tag in base 31, so "a" gives 1000 * 31 + 97 = 31097. Overflow wraps, as the type is
// unsigned, and the cast keeps bytes above 127 from turning negative where char is signed.
std::uint32_t tagSeed(std::string_view tag) {
  std::uint32_t seed = 1000;
  for (const char c : tag) seed = seed * 31 + static_cast<unsigned char>(c);
  return seed;
}

ZipItem stored(std::string name, std::string data, std::uint32_t mode = 0) {
  return ZipItem{std::move(name), std::move(data), false, mode};
}

}  // namespace

std::vector<ZipItem> largeBundleItems(std::string_view tag) {
  const std::string t(tag);
  const std::uint32_t seed = tagSeed(tag);
  const std::string app = "Virelune.app/Contents/";
  const std::string framework = app + "Frameworks/Engine.framework/";
  // Contents seeded from `seed` follow the tag, those with a literal seed do not. Unchanged
  // entries lie between the changed program and b.dat, so the two are not neighbours in the
  // archive.
  return {
      {app + "Info.plist", "plist " + t},
      stored(app + "MacOS/Virelune", noise(seed), 0100755),
      stored(app + "Resources/a.dat", noise(11)),
      stored(app + "Resources/b.dat", noise(seed + 1)),
      {app + "Resources/Maps/", ""},
      stored(app + "Resources/c.dat", noise(13)),
      stored(framework + "Versions/A/Engine", noise(14)),
      {framework + "Versions/A/Resources/engine.plist", "engine plist"},
      linkItem(framework + "Versions/Current", "A"),
      linkItem(framework + "Engine", "Versions/Current/Engine"),
      linkItem(framework + "Resources", "Versions/Current/Resources"),
      stored(app + "Helpers/crash-reporter", noise(16, 2000), 0100755),
      stored(app + "Resources/z.dat", noise(15)),
  };
}

// Uses seed + 2 and seed + 3 because the bundle of the same tag already takes seed and seed + 1.
std::vector<ZipItem> largeAudioItems(std::string_view tag) {
  const std::uint32_t seed = tagSeed(tag);
  return {
      stored("Audio/theme.ogg", noise(seed + 2)), {"Audio/SE/click.ogg", "click"},
      stored("Audio/BGM/one.ogg", noise(21)),     stored("Audio/BGM/two.ogg", noise(seed + 3)),
      stored("Audio/BGM/three.ogg", noise(23)),
  };
}

std::vector<std::string> sorted(std::vector<std::string> ranges) {
  std::ranges::sort(ranges);
  return ranges;
}

namespace {

// The archive's central directory as its bytes hold it, read here on its
// own so that the expectation does not lean on the reader under test: an
// archive of zipOf's, with no comment and no ZIP64 records.
struct ArchiveLayout {
  std::vector<std::pair<std::string, std::uint64_t>> entries;  // name, local header offset
  std::uint64_t directoryStart = 0;
};

// Reads from the highest byte down, so the bytes 50 4B 05 06 give 0x06054b50. The caller must keep
// at + width within the string.
std::uint64_t little(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

ArchiveLayout layoutOf(const std::string& zip) {
  ArchiveLayout layout;
  // Without a comment the end record is exactly the last 22 bytes; the archive must be at least
  // that long or the subtraction wraps.
  const std::size_t end = zip.size() - 22;
  EXPECT_EQ(little(zip, end, 4), 0x06054b50u) << "no end record where an archive without a comment has it";
  const std::uint64_t count = little(zip, end + 10, 2);
  layout.directoryStart = little(zip, end + 16, 4);
  std::size_t at = layout.directoryStart;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t nameLength = little(zip, at + 28, 2);
    const std::size_t extra = little(zip, at + 30, 2);
    const std::size_t comment = little(zip, at + 32, 2);
    layout.entries.emplace_back(zip.substr(at + 46, nameLength), little(zip, at + 42, 4));
    // A directory header is 46 fixed bytes followed by three fields of variable length; leaving
    // one out would misread every later entry.
    at += 46 + nameLength + extra + comment;
  }
  return layout;
}

// Takes a half-open span and writes the inclusive form HTTP uses: 0 and 100 give "bytes=0-99". The
// span must not be empty.
std::string rangeText(std::uint64_t first, std::uint64_t end) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(end - 1);
}

}  // namespace

std::vector<std::string> expectedRanges(const std::string& zip, const std::set<std::string>& needed) {
  const ArchiveLayout layout = layoutOf(zip);
  const std::uint64_t size = zip.size();
  // An archive of 200000 bytes has its tail at 134367, asked for as "bytes=134367-199999"; one of
  // 65633 bytes or fewer is covered from 0.
  const std::uint64_t tailFirst = size > 65633 ? size - 65633 : 0;
  std::vector<std::string> ranges = {"", rangeText(tailFirst, size)};
  // Everything from this offset to the end of the archive is already requested, so entry spans
  // must stop here.
  std::uint64_t fetchedFrom = tailFirst;
  if (layout.directoryStart < tailFirst) {
    ranges.push_back(rangeText(layout.directoryStart, tailFirst));
    fetchedFrom = layout.directoryStart;
  }
  // Holds the offsets of all entries, needed or not, because a span ends at the next header
  // whoever owns it.
  std::vector<std::uint64_t> starts;
  for (const auto& [name, offset] : layout.entries) starts.push_back(offset);
  std::ranges::sort(starts);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (const auto& [name, offset] : layout.entries) {
    if (!needed.contains(name) || offset >= fetchedFrom) continue;
    // The directory need not list entries by offset, hence the search for the first start beyond
    // this one. The last entry has none and ends at the directory.
    const auto next = std::ranges::upper_bound(starts, offset);
    const std::uint64_t end = next == starts.end() ? layout.directoryStart : *next;
    // An entry that runs into the tail is cut there: with the tail at 134367, one from 130000 to
    // 140000 asks only for "bytes=130000-134366".
    spans.emplace_back(offset, std::min(end, fetchedFrom));
  }
  // The loop below compares a span only with the last joined one, which works only in offset
  // order.
  std::ranges::sort(spans);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> joined;
  for (const auto& span : spans) {
    // After a span ending at 1000, one starting at 66535 is joined and one starting at 66536 stays
    // separate.
    if (!joined.empty() && span.first < joined.back().second + 65536) {
      joined.back().second = std::max(joined.back().second, span.second);
    } else {
      joined.push_back(span);
    }
  }
  for (const auto& [first, end] : joined) ranges.push_back(rangeText(first, end));
  // The order is that of text, not of offsets, so recorded ranges must go through sorted too
  // before they are compared.
  return sorted(ranges);
}

// Goes by name and data: a renamed file counts as changed, a difference in mode alone does not,
// and names found only in `before` are not reported.
std::set<std::string> changedEntries(const std::vector<ZipItem>& before, const std::vector<ZipItem>& after,
                                     bool links) {
  std::set<std::string> changed;
  for (const ZipItem& item : after) {
    if (item.name.ends_with("/")) continue;
    // The mask keeps the file type bits, and 0120000 is a symbolic link. With `links` a link is
    // listed even if its target is the same in both releases.
    if ((item.unixMode & 0170000) == 0120000) {
      if (links) changed.insert(item.name);
      continue;
    }
    const auto same = std::ranges::find_if(
        before, [&](const ZipItem& old) { return old.name == item.name && old.data == item.data; });
    if (same == before.end()) changed.insert(item.name);
  }
  return changed;
}

namespace {

// A kept index's lines tell each path's entry; their order tells nothing.
std::string linesInOrder(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    // Without a further newline find returns npos, which min turns into the text's end, so an
    // unterminated last line is kept.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::ranges::sort(lines);
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

}  // namespace

std::map<std::string, std::string> digestTree(const std::string& root) {
  std::map<std::string, std::string> tree;
  walkTree(root, [&](const WalkEntry& entry) {
    // An error here, or a failed lstat below, ends the walk, and the map returned holds only what
    // was gathered before it.
    if (entry.error != nullptr) return WalkStep::stop;
    const std::string path(entry.path);
    // The root has no relative name, and the substr below would throw for it. `root` must come
    // without a trailing slash, or each name would lose its first character.
    if (path == root) return WalkStep::proceed;
    struct stat info;
    // lstat describes a link itself, so a dangling one does not end the walk.
    if (::lstat(path.c_str(), &info) != 0) return WalkStep::stop;
    const std::string relative = path.substr(root.size() + 1);
    const std::string mode = permissionBits(info.st_mode, 4);
    switch (entry.type) {
      case EntryType::directory:
        tree[relative + "/"] = mode;
        break;
      case EntryType::regular:
        // Index files are hashed with their lines sorted, so two that differ only in line order
        // compare equal. The first 16 characters of the digest keep the listing short.
        tree[relative] =
            mode + " " +
            sha256Of(path.ends_with(".index") ? linesInOrder(readFile(path)) : readFile(path)).substr(0, 16);
        break;
      case EntryType::symlink:
        tree[relative] = "-> " + linkTarget(path);
        break;
      case EntryType::other:
        tree[relative] = "other " + mode;
        break;
    }
    return WalkStep::proceed;
  });
  return tree;
}

std::string show(const std::map<std::string, std::string>& tree) {
  std::string out;
  for (const auto& [path, description] : tree) out += path + "  " + description + "\n";
  return out;
}

std::string EntryUpdateE2eTest::zipLine(std::string_view kind, const std::string& version, const std::string& url,
                                        const std::string& zip, Pinning pins,
                                        const std::optional<std::string>& indexText) {
  std::string line = std::string(kind) + "|" + version + "|" + url;
  if (pins != Pinning::none) line += "|sha256:" + sha256Of(zip) + "|size:" + std::to_string(zip.size());
  if (pins == Pinning::indexed) {
    // A substitute text is both served and hashed, so its pin matches even when it does not
    // describe the archive.
    const std::string index = indexText ? *indexText : zipIndexText(zip);
    publish(url.substr(url.find('/', std::string_view("https://").size())) + ".index", index);
    line += "|index:" + sha256Of(index);
  }
  return line + "\n";
}

EntryUpdateE2eTest::Offered EntryUpdateE2eTest::offer(const Release& release, const std::string& prefix,
                                                      ServedAs style) {
  Offered files{RangedFile(zipOf(release.setup), style), RangedFile(zipOf(release.audio), style),
                RangedFile(release.game, style)};
  const auto serve = [&](const std::string& name, RangedFile& file) {
    const std::string path = prefix + "/" + name;
    server().route(path, file.handler());
    return server().url(path);
  };
  const std::string setupUrl = serve("setup-" + release.setupVersion + ".zip", files.setup);
  const std::string audioUrl = serve("audio-" + release.audioVersion + ".zip", files.audio);
  const std::string gameUrl = serve("Game-" + release.gameVersion + ".rgssad", files.game);
  // zipLine also publishes an index where one is pinned, so the indexes are in place before the
  // manifest naming them. The game line is pinned in every release.
  const std::string manifest =
      zipLine("setup", release.setupVersion, setupUrl, files.setup.body(), release.setupPins, release.setupIndex) +
      zipLine("audio", release.audioVersion, audioUrl, files.audio.body(), release.audioPins, release.audioIndex) +
      "game|" + release.gameVersion + "|" + gameUrl + "|sha256:" + sha256Of(release.game) +
      "|size:" + std::to_string(release.game.size()) + "\n";
  publishManifest(manifest);
  // The signature covers the exact manifest text just published. The counter rises first, so the
  // first offer is stamped 1700000001 and each later one is newer.
  if (signer_) {
    publish(std::string(manifestPath) + ".minisig",
            signer_->sign(manifest, {false, "timestamp:" + std::to_string(++signedAt_) + "\tfile:patchmanifest.txt"}));
  }
  return files;
}

LauncherExit EntryUpdateE2eTest::runOk() {
  if (signer_) lastRun_ = startProgram(VIRELUNE_E2E_SIGNED_LAUNCHER, {}, standardEnv());
  LauncherExit exit = signer_ ? lastRun_->finish() : runLauncher();
  // A non-fatal check, so the caller still receives the exit and can examine its output.
  EXPECT_EQ(exit.status, 0) << printable(exit.output) << exit.errors;
  return exit;
}

}  // namespace virelune::testing
