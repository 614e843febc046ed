/*
 * Builds releases whose contents follow short tags, serves them over the test server, damages an
 * installed copy, and works out which byte ranges a partial fetch should request. Two releases
 * differ only in entries whose seed or text includes the tag, so a test can tell which entries an
 * update or repair needs. A test normally constructs a release, installs it, notes how many
 * requests a file has seen, acts, and then compares the requests since that point with the
 * expected ones. Both lists come back sorted, so the order of requests plays no part in the
 * comparison.
 */
#include "e2e/repair_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "support/noise.h"
#include "support/printable.h"
#include "support/sha256_of.h"
#include "support/zip_index_text.h"
#include "transfer/zip/entry_spans.h"
#include "transfer/zip/zip_directory.h"

namespace virelune::testing {

std::string seededNoise(std::string_view seed, std::size_t size) {
  // 32-bit FNV-1a turns the text into the numeric seed for the noise, so equal seeds give equal
  // bytes. The cast keeps bytes above 0x7f from being sign-extended where char is signed.
  std::uint32_t hash = 2166136261u;
  for (const char c : seed) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return noise(hash, size);
}

namespace {

std::vector<ZipItem> setupItemsOf(std::string_view tag) {
  const std::string t(tag);
  const std::string r = "Virelune.app/Contents/Resources/";
  return {
      {"Virelune.app/Contents/Info.plist", "plist " + t},
      programItem("Virelune.app/Contents/MacOS/Virelune", seededNoise("program " + t)),
      {r + "pad1.bin", seededNoise("pad1")},
      {r + "en.lproj/Localizable.strings", seededNoise("strings")},
      {r + "pad2.bin", seededNoise("pad2")},
      {r + "art.bin", seededNoise("art " + t)},
      {r + "pad3.bin", seededNoise("pad3")},
      linkItem(r + "Current", "en.lproj"),
      {r + "pad4.bin", seededNoise("pad4")},
  };
}

// The pad seeds differ from those of the bundle ("apad1", not "pad1"), so the two archives do not
// share pad contents.
std::vector<ZipItem> audioItemsOf(std::string_view tag) {
  const std::string t(tag);
  return {
      {"Audio/theme.ogg", seededNoise("theme " + t)}, {"Audio/SE/click.ogg", seededNoise("click")},
      {"Audio/pad1.ogg", seededNoise("apad1")},       {"Audio/BGM/field.ogg", seededNoise("field " + t)},
      {"Audio/pad2.ogg", seededNoise("apad2")},       {"Audio/BGM/town.ogg", seededNoise("town")},
      {"Audio/pad3.ogg", seededNoise("apad3")},
  };
}

std::string line(std::string_view name, const std::string& version, const std::string& url, const std::string& body,
                 bool pinned, const std::string& index) {
  std::string text = std::string(name) + "|" + version + "|" + url;
  // An index pin is written only inside this branch, so an unpinned line ends after its URL
  // whatever index is passed.
  if (pinned) {
    text += "|sha256:" + sha256Of(body) + "|size:" + std::to_string(body.size());
    if (!index.empty()) text += "|index:" + sha256Of(index);
  }
  return text + "\n";
}

// Takes a half-open span, while an HTTP range includes its last byte: range(100, 200) gives
// "bytes=100-199". The end must be above zero, or the unsigned subtraction wraps.
std::string range(std::uint64_t first, std::uint64_t end) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(end - 1);
}

}  // namespace

// Members initialise in the order the struct declares them, and later ones read earlier ones:
// versions feed paths, items feed ZIPs, and ZIPs feed the served files. Keep that order when
// adding fields. Tag "2" gives version "2.0" and "/files/Virelune-2.0.zip".
RangedRelease::RangedRelease(std::string_view setupTag, std::string_view audioTag, std::string_view gameTag,
                             ServedAs as)
    : setupVersion(std::string(setupTag) + ".0"),
      audioVersion(std::string(audioTag) + ".0"),
      gameVersion(std::string(gameTag) + ".0"),
      setupPath("/files/Virelune-" + setupVersion + ".zip"),
      audioPath("/files/Audio-" + audioVersion + ".zip"),
      gamePath("/files/Game-" + gameVersion + ".rgssad"),
      setupItems(setupItemsOf(setupTag)),
      audioItems(audioItemsOf(audioTag)),
      setupZip(zipOf(setupItems)),
      audioZip(zipOf(audioItems)),
      game("data " + std::string(gameTag) + " " + seededNoise("game " + std::string(gameTag), 5000)),
      setup(setupZip, as),
      audio(audioZip, as),
      gameFile(game) {}

// A failed ASSERT returns from this helper only; the calling test carries on unless it checks for
// fatal failures itself.
void damageInstall(const std::string& support, const std::string& outside) {
  const std::string resources = support + "/Virelune.app/Contents/Resources/";
  const std::string audio = support + "/Virelune.app/Contents/Game/Audio/";
  ASSERT_EQ(::unlink((resources + "en.lproj/Localizable.strings").c_str()), 0);
  ASSERT_EQ(::truncate((resources + "art.bin").c_str(), 1000), 0);
  // The old link has to go first, because symlink fails when the path already exists.
  ASSERT_EQ(::unlink((resources + "Current").c_str()), 0);
  ASSERT_EQ(::symlink("pad1.bin", (resources + "Current").c_str()), 0);
  // Only the mode changes here, so comparing contents alone would not reveal this damage.
  ASSERT_EQ(::chmod((support + "/Virelune.app/Contents/MacOS/Virelune").c_str(), 0644), 0);
  ASSERT_EQ(::unlink((audio + "SE/click.ogg").c_str()), 0);
  ASSERT_EQ(::truncate((audio + "BGM/field.ogg").c_str(), 0), 0);
  ASSERT_EQ(::unlink((audio + "BGM/town.ogg").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (audio + "BGM/town.ogg").c_str()), 0);
}

void RangedInstallTest::serve(RangedRelease& release) {
  server().route(release.setupPath, release.setup.handler());
  server().route(release.audioPath, release.audio.handler());
  server().route(release.gamePath, release.gameFile.handler());
  publish(release.setupPath + ".index", zipIndexText(release.setupZip));
  publish(release.audioPath + ".index", zipIndexText(release.audioZip));
}

// Index text is made by the same call that serve publishes from, so the pin describes the served
// index. The game line passes an empty index and thus never gets an index pin.
std::string RangedInstallTest::linesOf(const RangedRelease& release, bool pinned, bool indexed) {
  return line("setup", release.setupVersion, server().url(release.setupPath), release.setupZip, pinned,
              indexed ? zipIndexText(release.setupZip) : "") +
         line("audio", release.audioVersion, server().url(release.audioPath), release.audioZip, pinned,
              indexed ? zipIndexText(release.audioZip) : "") +
         line("game", release.gameVersion, server().url(release.gamePath), release.game, pinned, "");
}

void RangedInstallTest::installFresh(RangedRelease& release, bool pinned) {
  serve(release);
  publishManifest(linesOf(release, pinned));
  const LauncherExit exit = runLauncher();
  ASSERT_EQ(exit.status, 0) << printable(exit.output) << exit.errors;
  ASSERT_EQ(readFile(inSupport("versions.txt")),
            record(release.setupVersion, release.audioVersion, release.gameVersion));
}

void RangedInstallTest::plantBackups() {
  put("Backup/Virelune.app/Contents/Info.plist", "plist 0");
  put("Virelune.app/Contents/Backup/Audio/theme.ogg", "theme 0");
}

std::vector<std::string> RangedInstallTest::rangesSince(const RangedFile& file, std::size_t from) {
  std::vector<std::string> all = file.ranges();
  // Clamping `from` keeps the start iterator within the list: with 5 requests, 2 yields the last
  // three and 9 yields none.
  std::vector<std::string> since(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  std::ranges::sort(since);
  return since;
}

std::vector<std::string> RangedInstallTest::expectedRanges(const std::string& zip,
                                                           const std::vector<std::string>& names) {
  // Reads from memory like a file: a read crossing the end is cut short, and one starting at or
  // past it returns 0.
  const ReadAt read = [&zip](unsigned char* into, std::size_t length, std::uint64_t offset) -> Result<std::size_t> {
    const std::size_t n = offset >= zip.size() ? 0 : std::min<std::size_t>(length, zip.size() - offset);
    std::memcpy(into, zip.data() + offset, n);
    return n;
  };
  const Result<CentralDirectory> directory = readCentralDirectory(read, zip.size());
  if (!directory) {
    ADD_FAILURE() << directory.error().message;
    return {};
  }
  // Requires an archive of at least archiveTailSize bytes, since the subtraction is unsigned.
  const std::uint64_t tail = zip.size() - archiveTailSize;
  // The empty string stands for the plain request, which carries no range.
  std::vector<std::string> ranges = {"", range(tail, zip.size())};
  std::vector<std::uint64_t> headers;
  for (const DirectoryRecord& record : directory->records) headers.push_back(record.localHeader);
  // The binary search below needs ascending offsets, whatever order the directory lists its
  // records in.
  std::ranges::sort(headers);
  for (const std::string& name : names) {
    const auto found = std::ranges::find(directory->records, name, &DirectoryRecord::name);
    if (found == directory->records.end()) {
      ADD_FAILURE() << name << " is not in the archive";
      continue;
    }
    // The tail already holds what of an entry lies in it.
    if (found->localHeader >= tail) continue;
    const auto next = std::ranges::upper_bound(headers, found->localHeader);
    // An entry runs to the next local header, or to the central directory if it is the last. With
    // headers at 0, 100 and 300, the entry at 100 gives "bytes=100-299", provided the tail starts
    // no earlier than 300. Neighbouring entries keep separate ranges; nothing here joins them.
    const std::uint64_t end = next == headers.end() ? directory->start : *next;
    ranges.push_back(range(found->localHeader, std::min(end, tail)));
  }
  std::ranges::sort(ranges);
  return ranges;
}

}  // namespace virelune::testing
