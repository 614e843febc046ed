/*
 * Runs checkFeed against update feeds served by the fixture's local https server and compares the
 * report with expected verdicts and messages. The constants at the top build one good feed: two
 * ZIP archives, their indexes, and a manifest with and without pins. Each test changes one part of
 * it, sets the routes, runs the check in a work folder under the fixture's directory and reads the
 * FeedReport directly, as text or as JSON. Routes stay set for the length of a test, so a loop
 * over cases must set again whatever an earlier case changed. Manifest texts hold "@" for the
 * server's address, which has to be filled in before a text is measured, signed or served.
 */
#include "feedcheck/feed_check.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/file_system.h"
#include "base/line_reader.h"
#include "feedcheck/report_format.h"
#include "feedcheck/verdict_rules.h"
#include "support/code_seal.h"
#include "support/feed_signer.h"
#include "support/file_tree.h"
#include "support/run_tool.h"
#include "support/sha256_of.h"
#include "support/temp_dir.h"
#include "support/updater_fixture.h"
#include "support/zstd_tool.h"

namespace virelune {
namespace {

using testing::ForgedEntry;
using testing::forgeZip;
using testing::readFile;
using testing::Reply;
using testing::reply;
using testing::sha256Of;
using testing::unixAttributes;
using testing::writeFile;

// Progress sink for the checks whose progress text no test looks at; the interruption test passes
// one that reads it.
void discardProgress(std::string_view) {}

// Archive entries with the modes an archiver on macOS records.
ForgedEntry file(std::string name, std::string data = "x", std::uint32_t mode = 0100644) {
  // The mode carries the file type along with the permissions: 0100644 is a regular file, 0100755
  // one that can be run, 0120755 a symbolic link.
  return ForgedEntry{.name = std::move(name), .data = std::move(data), .externalAttributes = unixAttributes(mode)};
}
// goodSetupIndex repeats this script text to work out the size and hashes of the bundle's program,
// so the two must change together.
ForgedEntry program(std::string name) { return file(std::move(name), "#!/bin/sh\n", 0100755); }
// A link's target is stored as the entry's data, which is how ZIP archives made on Unix hold
// links.
ForgedEntry link(std::string name, std::string target) { return file(std::move(name), std::move(target), 0120755); }

// Signed: its seal lists its one resource (Info.plist and the program are
// covered by the code signature).
const std::vector<ForgedEntry> goodBundle = {
    file("Virelune.app/Contents/Info.plist", "<plist/>"),
    program("Virelune.app/Contents/MacOS/Virelune"),
    file("Virelune.app/Contents/Resources/icon.icns"),
    file("Virelune.app/Contents/_CodeSignature/CodeResources", testing::sealOfFiles({{"Resources/icon.icns", "x"}})),
};
// The finding of its seal, which the cases' lists leave out.
const std::string goodSeal = "setup OK seal of 1 resources verified";

// Takes the first list by value, so goodBundle itself stays as it is. The order of the two lists
// is the order of the entries in the archive, which lets a case put an entry before the bundle as
// well as after it.
std::vector<ForgedEntry> with(std::vector<ForgedEntry> entries, const std::vector<ForgedEntry>& more) {
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

// Constants of one source file are initialised in the order they are written, so goodBundle has to
// stay above this line and the archives above the indexes and pins made from them.
const std::string goodSetup = forgeZip(goodBundle);
// Holds no entries for the folders themselves, so its index has two lines after the heading and
// the report speaks of 2 entries.
const std::string goodAudio = forgeZip({file("Audio/theme.ogg", "ogg"), file("Audio/SE/click.ogg", "ogg")});

// An index's file line for `data` at `path`, its CRC-32 from zlib.
std::string fileLine(std::string_view path, std::string_view data, std::string_view mode = "644") {
  // Eight hex digits and the terminating zero.
  char crc[9];
  // The zero padding keeps the field at eight digits when the CRC-32 starts with zeros; a shorter
  // field would no longer be the same text as the index format's.
  std::snprintf(crc, sizeof crc, "%08lx",
                ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  // Six fields with tabs between them: kind, mode, size, CRC-32, SHA-256 and path. With a
  // three-digit mode and a one-digit size the CRC-32 starts at offset 8, since "F", "644", "3" and
  // their tabs take 2 + 4 + 2 characters; the index test cuts it out at that place.
  return "F\t" + std::string(mode) + "\t" + std::to_string(data.size()) + "\t" + crc + "\t" + sha256Of(data) + "\t" +
         std::string(path) + "\n";
}

// The indexes of the good archives, line by line.
const std::string goodSetupIndex = "virelune-index 1\n" + fileLine("Virelune.app/Contents/Info.plist", "<plist/>") +
                                   fileLine("Virelune.app/Contents/MacOS/Virelune", "#!/bin/sh\n", "755") +
                                   fileLine("Virelune.app/Contents/Resources/icon.icns", "x") +
                                   fileLine("Virelune.app/Contents/_CodeSignature/CodeResources", goodBundle[3].data);
// The lines follow the order of the entries in goodAudio, because the check compares the two
// position by position.
const std::string goodAudioIndex =
    "virelune-index 1\n" + fileLine("Audio/theme.ogg", "ogg") + fileLine("Audio/SE/click.ogg", "ogg");
const std::string goodManifest =
    "# Virelune\n"
    "setup_mac|1.0|@/setup.zip\n"
    "audio|1.0|@/audio.zip\n"
    "game|1|@/Game.rgssad\n";

using Routes = std::vector<std::pair<std::string, Reply>>;

// The routes of the good feed with some answers exchanged. A path that is already there gets the
// new answer and any other path is added at the end, so {"/audio.zip", 404} leaves the audio index
// in place, while "/p.zst" becomes a sixth route.
Routes goodRoutes(Routes changed = {}) {
  Routes routes = {{"/setup.zip", reply(200, goodSetup)},
                   {"/setup.zip.index", reply(200, goodSetupIndex)},
                   {"/audio.zip", reply(200, goodAudio)},
                   {"/audio.zip.index", reply(200, goodAudioIndex)},
                   {"/Game.rgssad", reply(200, "data")}};
  // Works by comparing paths in full: changing "/setup.zip" does not touch "/setup.zip.index".
  for (auto& [path, answer] : changed) {
    bool replaced = false;
    for (auto& route : routes) {
      if (route.first == path) {
        route.second = answer;
        replaced = true;
      }
    }
    // Reached only when no route had this path; adding it regardless would leave two answers for
    // one path in the list.
    if (!replaced) routes.emplace_back(path, answer);
  }
  // Returned by value, so each caller has its own list to edit, as the index test does when it
  // removes the audio routes.
  return routes;
}

// A manifest line's fourth piece pinning `bytes`.
// The pin and the length of `bytes`, as a publisher's line carries them.
std::string pinOf(std::string_view bytes) {
  // Starts with "|" so that it can be put straight after a URL. For "data" it gives "|sha256:", 64
  // hex digits and "|size:4".
  return "|sha256:" + sha256Of(bytes) + "|size:" + std::to_string(bytes.size());
}

// The pin, the length and the index pin of a ZIP line.
std::string zipPinOf(std::string_view bytes, std::string_view index) {
  // The index pin is the hash of the index text and has no length of its own; the size piece
  // before it is that of the archive.
  return pinOf(bytes) + "|index:" + sha256Of(index);
}
// Computed from the very strings that goodRoutes serves, so they match by construction. A test
// that serves another archive under these pins gets a mismatch.
const std::string setupPins = zipPinOf(goodSetup, goodSetupIndex);
const std::string audioPins = zipPinOf(goodAudio, goodAudioIndex);

// Used to write a pin's hex digits in capitals, which the check must accept as the same hash.
std::string upperCase(std::string text) {
  // std::toupper is defined only for values of unsigned char and EOF, so a char that may be
  // negative is converted first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Has the same four lines as goodManifest, so line numbers agree between the two. With it the good
// feed gives no warnings at all, with or without feed keys.
const std::string pinnedManifest =
    "# Virelune\n"
    "setup_mac|1.0|@/setup.zip" +
    setupPins + "\n" + "audio|1.0|@/audio.zip" + audioPins + "\n" +  //
    "game|1|@/Game.rgssad" + pinOf("data") + "\n";

// The pin as the report gives it: "<VERDICT> <message>", "" when unset.
std::string pinResult(const ComponentCheck& check) {
  // An unset check means nothing was compared, which is a different outcome from a warning about a
  // line that has no pin.
  if (!check.pinCheck) return "";
  return std::string(verdictName(check.pinCheck->verdict)) + " " + check.pinCheck->message;
}

// One feed to serve and what its report should say. The fixture's check() reads only the manifest
// and the routes; the expectations are compared by BadFeeds, and tests that examine the report
// themselves leave them empty.
struct FeedCase {
  std::string name;
  std::string manifest;  // "@" stands for the server's "https://127.0.0.1:<port>"
  Routes routes;
  std::string verdicts;               // "<item> <verdict>" for each item, ", " between
  std::vector<std::string> findings;  // "<item>[ line N] <VERDICT> <message>", in report order
  // The expected path of the bundle inside the setup archive, with any folder before it, as in
  // "Dist/Virelune.app". It stays empty where the check ends before it settles on a bundle.
  std::string bundle = "";
  // Whether the setup check should report that it passed over a bundle found under __MACOSX. This
  // can be true with a bundle found as well as without one.
  bool shadow = false;
};

// Goes through the public key's text line, so the parser is used on the way. A key that does not
// parse is recorded as a failure, and an empty key is returned because a function with a result
// cannot stop the test with ASSERT.
FeedPublicKey keyOf(const testing::FeedSigner& signer) {
  Result<FeedPublicKey> key = parsePublicKey(signer.publicKeyLine());
  EXPECT_TRUE(key) << signer.publicKeyLine();
  return key.value_or(FeedPublicKey{});
}

// Adds to the updater fixture the steps these tests share: filling in the server's address,
// serving a feed and checking it, and turning a report into short strings to compare. The server
// and the temporary directory belong to the base class and last for one test.
class FeedCheckTest : public testing::UpdaterTest {
 protected:
  // The port is known only while the server runs, so the manifests cannot be constants with the
  // address in them. Sizes and signatures have to be taken from the text this returns, since those
  // are the bytes that get served.
  std::string withBase(const std::string& text) const { return at(text, server_.url("")); }

  // Serves one case and checks it with the given keys, or as an unsigned feed when there are none.
  // It does not serve a signature; a test that needs one sets that route itself.
  FeedReport check(const FeedCase& c, std::span<const FeedPublicKey> keys = {}) {
    // Set before the case's own routes, so that a case can replace the manifest's answer, as the
    // one that answers 404 does.
    server_.route("/patchmanifest.txt", reply(200, withBase(c.manifest)));
    for (const auto& [path, answer] : c.routes) server_.route(path, answer);
    const std::string work = dir_ / "work";
    // The folder is not removed afterwards, so in a loop of cases it may be there already;
    // makeDirs has to succeed for a folder that exists.
    EXPECT_TRUE(makeDirs(work, 0700));
    // The options are the progress sink, the flag that cancels the check (none here) and the feed
    // keys. The keys are a span, so the caller's vector has to live until the call returns.
    FeedReport report = checkFeed(server_.url("/patchmanifest.txt"), work, {discardProgress, nullptr, keys});
    // Each component's files go once it has been checked.
    EXPECT_EQ(testing::listTree(work), "");
    // A failure in the steps above does not stop the caller, which goes on to compare the report
    // it gets.
    return report;
  }

  // Checks a feed of the good setup and audio lines and `gameLine`, signed by
  // `publisher`; with `signedFeed` the check holds its key, so it judges the
  // feed as a launcher with feed keys does.
  FeedReport checkGameLine(const testing::FeedSigner& publisher, bool signedFeed, const std::string& gameLine,
                           const std::string& work) {
    // The address is filled in first because the signature covers the bytes as served. A signature
    // made over the text with "@" in it would not verify.
    const std::string text = withBase("setup_mac|1.0|@/setup.zip" + setupPins + "\n" + "audio|1.0|@/audio.zip" +
                                      audioPins + "\n" + gameLine + "\n");
    server_.route("/patchmanifest.txt", reply(200, text));
    // Served for the unsigned feed too, so the two kinds of feed differ only in whether the check
    // holds a key.
    server_.route("/patchmanifest.txt.minisig", reply(200, publisher.sign(text)));
    for (const auto& [path, answer] : goodRoutes()) server_.route(path, answer);
    // Kept in a named vector because the options only refer to the keys, which must exist for the
    // whole check.
    const std::vector<FeedPublicKey> keys = signedFeed ? std::vector{keyOf(publisher)} : std::vector<FeedPublicKey>{};
    // The caller makes the work folder beforehand and removes it afterwards.
    return checkFeed(server_.url("/patchmanifest.txt"), work, {discardProgress, nullptr, keys});
  }

  // One line with the verdicts of the manifest and each component, such as "manifest OK, setup OK,
  // audio FAIL, game OK". Patches are not part of it.
  static std::string verdicts(const FeedReport& report) {
    std::string out = "manifest " + std::string(verdictName(report.manifest.verdict()));
    for (const ComponentCheck& check : report.components) {
      // Takes the verdict of the item and not of the whole component, so pins and indexes do not
      // count here. That is why a feed without pins still reads "setup OK", although its component
      // verdict is WARN.
      out += ", " + check.item.name + " " + std::string(verdictName(check.item.verdict()));
    }
    return out;
  }

  // Flattens the findings into strings, the manifest's first and then each component's in the
  // order of the report. Results of pin and index checks are not findings of an item and so do not
  // appear.
  static std::vector<std::string> findings(const FeedReport& report) {
    std::vector<std::string> out;
    const auto add = [&](const CheckedItem& item) {
      for (const Finding& f : item.findings) {
        std::string line = item.name;
        if (f.line != 0) line += " line " + std::to_string(f.line);
        // Appended piece by piece: g++ 12 mistakes `" " + std::string` for an
        // overlapping copy (-Wrestrict).
        line.append(" ").append(verdictName(f.verdict)).append(" ").append(f.message);
        // Only the exact finding for the good bundle is left out. A seal with another number of
        // resources, or one that fails, stays in the list.
        if (line != goodSeal) out.push_back(std::move(line));
      }
    };
    // The manifest goes first because the expected lists are compared element by element, order
    // included.
    add(report.manifest);
    for (const ComponentCheck& check : report.components) add(check.item);
    return out;
  }
};

// The baseline for the other tests: a feed with every pin, length and index right, each field of
// the report compared once.
TEST_F(FeedCheckTest, GoodFeedIsOkThroughout) {
  // The two empty fields are expectations that check() does not read.
  const FeedReport report = check({"good", pinnedManifest, goodRoutes(), "", {}});
  EXPECT_EQ(verdicts(report), "manifest OK, setup OK, audio OK, game OK");
  EXPECT_EQ(findings(report), std::vector<std::string>{});
  EXPECT_EQ(report.verdict(), Verdict::ok);
  // Names the pair the launcher would use for a first installation, setup_mac here and not the
  // generic setup.
  EXPECT_EQ(report.setupPair, "setup_mac");
  ASSERT_EQ(report.components.size(), 3u);
  const ComponentCheck& setup = report.components[0];
  EXPECT_EQ(setup.entryType, "setup_mac");
  EXPECT_EQ(setup.line, 2u);
  EXPECT_EQ(setup.version, "1.0");
  EXPECT_EQ(setup.url, server_.url("/setup.zip"));
  EXPECT_EQ(setup.bundle, "Virelune.app");
  EXPECT_FALSE(setup.shadowSkipped);
  EXPECT_EQ(setup.item.size, static_cast<std::int64_t>(goodSetup.size()));
  EXPECT_EQ(report.components[1].item.size, static_cast<std::int64_t>(goodAudio.size()));
  // The length of "data", the whole content served as the data archive.
  EXPECT_EQ(report.components[2].item.size, 4);
  EXPECT_EQ(report.components[2].line, 4u);
  // The size is that of the manifest as served, which is longer than the constant because each "@"
  // has become an address.
  EXPECT_EQ(report.manifest.size, static_cast<std::int64_t>(withBase(pinnedManifest).size()));
  ASSERT_TRUE(setup.indexCheck);
  // Three files and the seal itself: every entry of the setup archive counts, also those the seal
  // does not list.
  EXPECT_EQ(setup.indexCheck->message, "index of 4 entries matches the archive");
  ASSERT_TRUE(report.components[1].indexCheck);
  EXPECT_EQ(report.components[1].indexCheck->message, "index of 2 entries matches the archive");
  EXPECT_FALSE(report.components[2].indexCheck) << "the data archive has no index";
  // The leading newline and the spaces tie the match to whole lines at the component's
  // indentation, with the index line directly after the pin line.
  EXPECT_NE(
      reportText(report).find("\n    pin OK sha256 matches\n    index OK index of 4 entries matches the archive\n"),
      std::string::npos)
      << reportText(report);
  EXPECT_EQ(setup.pin, sha256Of(goodSetup));
  EXPECT_EQ(pinResult(setup), "OK sha256 matches");
  // Read from the item directly because findings() leaves this one out. Without this step nothing
  // would show that the seal had been verified at all.
  ASSERT_EQ(setup.item.findings.size(), 1u);
  EXPECT_EQ("setup OK " + setup.item.findings[0].message, goodSeal);
  ASSERT_TRUE(setup.entries);
  // The script in Contents/MacOS is the one entry with an executable mode.
  EXPECT_EQ(setup.entries->programs, 1u);
}

// Checks the counts of links, programs and AppleDouble files in the report, in its text and in its
// JSON. The added files are not in the bundle's seal, so verdicts are left aside here.
TEST_F(FeedCheckTest, EntriesThatTheExtractionTreatsSpeciallyAreCounted) {
  // The length is given because the text begins with a zero byte; without it the string would end
  // before its first character.
  const std::string appleDouble = std::string("\x00\x05\x16\x07", 4) + "attributes";
  // Expected from this list: one link; two programs, the bundle's own and run.sh, as dos.bat comes
  // from a host without Unix modes; two AppleDouble files, one beside its file and one under
  // __MACOSX. The file ._notes.txt has the name but not the content, so it adds nothing.
  const std::string setup =
      forgeZip(with(goodBundle, {link("Virelune.app/Contents/Resources/current.icns", "icon.icns"),
                                 program("Virelune.app/Contents/Resources/run.sh"),
                                 // a program from a host that records no modes is none
                                 ForgedEntry{.name = "Virelune.app/Contents/Resources/dos.bat",
                                             .data = "x",
                                             .host = testing::hostMsDos,
                                             .externalAttributes = unixAttributes(0100755)},
                                 file("Virelune.app/Contents/Resources/._icon.icns", appleDouble),
                                 file("__MACOSX/Virelune.app/Contents/Resources/._run.sh", appleDouble),
                                 // the name without the magic is an ordinary file
                                 file("Virelune.app/Contents/Resources/._notes.txt", "notes")}));
  const std::string audio = forgeZip({file("Audio/theme.ogg", "ogg"), link("Audio/title.ogg", "theme.ogg")});
  const FeedReport report = check({"counted",
                                   goodManifest,
                                   goodRoutes({{"/setup.zip", reply(200, setup)}, {"/audio.zip", reply(200, audio)}}),
                                   "",
                                   {}});
  ASSERT_EQ(report.components.size(), 3u);
  // Writes the plural whatever the number, so "1 links" is expected here, while the text report
  // has "1 link".
  const auto counts = [](const ComponentCheck& check) {
    if (!check.entries) return std::string("none");
    return std::to_string(check.entries->links) + " links, " + std::to_string(check.entries->programs) + " programs, " +
           std::to_string(check.entries->appleDouble) + " AppleDouble";
  };
  EXPECT_EQ(counts(report.components[0]), "1 links, 2 programs, 2 AppleDouble");
  EXPECT_EQ(counts(report.components[1]), "1 links, 0 programs, 0 AppleDouble");
  // The data archive is not a ZIP file, so it has no entries to count, which is not the same as
  // counts of zero.
  EXPECT_EQ(counts(report.components[2]), "none");
  const std::string text = reportText(report);
  EXPECT_NE(text.find("    entries: 1 link, 2 programs, 2 AppleDouble companions\n"), std::string::npos) << text;
  const nlohmann::json json = nlohmann::json::parse(reportJson(report));
  EXPECT_EQ(json["components"][0]["entries"], nlohmann::json({{"links", 1}, {"programs", 2}, {"appleDouble", 2}}));
  // The key is absent for a component without entries. A missing pin, by contrast, is written as
  // null.
  EXPECT_FALSE(json["components"][2].contains("entries"));
}

// Feeds that are wrong or odd in one respect each, with the complete list of findings expected.
// Since the lists are compared whole, a case also fails when the check says something extra.
TEST_F(FeedCheckTest, BadFeeds) {
  // The ten characters before the filler push the line over maxLineBytes, and filling in the
  // address only makes it longer. The good line before it does not help: one line over the limit
  // fails the whole manifest.
  const std::string longLine = "audio|1|@/" + std::string(maxLineBytes, 'a');
  // The common ending of the findings about pieces that resemble a pin. Capitals in "SHA256:", 63
  // digits, a space after the colon and "sha-256:" all end in it.
  const std::string notAPin = ", so a launcher takes the line as unpinned (a pin is sha256: and 64 hex digits)";
  const FeedCase cases[] = {
      {"manifest answered 404",
       "",
       {{"/patchmanifest.txt", reply(404, "gone")}},
       "manifest FAIL",
       {"manifest FAIL manifest request failed: 404 Not Found"}},
      {"manifest line too long",
       "game|1|@/Game.rgssad\n" + longLine + "\n",
       goodRoutes(),
       "manifest FAIL",
       {"manifest FAIL line too long"}},
      {"lines the launcher ignores or overrides",
       "setup_mac|1.0|@/setup.zip\n"
       "setup-mac|2.0|@/setup2.zip\n"
       "audio|1.0\n"
       "audio|0.9|@/old-audio.zip\n"
       "audio | 1.0 |@/audio.zip\n"
       "\xEF\xBB\xBFgame|1|@/x\n"
       "archive|1|@/Game.rgssad|mirror\n"
       "setup_win|1.0|@/win.zip\n"
       "setup|1.0|@/generic.zip\n",
       goodRoutes(),
       "manifest WARN, setup OK, audio OK, game OK",
       {"manifest line 2 WARN ignored: unknown type \"setup-mac\"",
        "manifest line 3 WARN ignored: fewer than three \"|\" fields: audio|1.0",
        "manifest line 5 WARN replaces the audio entry of line 4, which is ignored",
        "manifest line 5 WARN white space around the version or the URL, which the launcher drops",
        "manifest line 6 WARN ignored: unknown type \"\xEF\xBB\xBFgame\" (a byte-order mark is not white space)",
        "manifest line 7 WARN fields after the URL are ignored (a URL cannot hold \"|\")",
        "manifest line 8 OK setup_win is for Windows; the macOS launcher does not read it",
        "manifest line 9 OK the setup_mac entry is used; this setup entry is not read"},
       "Virelune.app"},
      // An index pin is read, not ignored; one of another form is told
      // apart, since a launcher then takes every update whole.
      {"index pieces",
       "setup_mac|1.0|@/setup.zip" + setupPins + "\n" + "audio|1.0|@/audio.zip" + pinOf(goodAudio) +
           "|index:abc\ngame|1|@/Game.rgssad\n",
       goodRoutes(),
       "manifest WARN, setup OK, audio OK, game OK",
       {"manifest line 2 WARN looks like an index pin but is not one: \"index:abc\", so updates take the whole "
        "archive (an index pin is index: and 64 hex digits)"},
       "Virelune.app"},
      // A launcher reads each of these as no pin, and installs the file
      // unchecked (without keys) or refuses it (with keys).
      {"pieces that look like pins but are none",
       "setup_mac|1.0|@/setup.zip|SHA256:" + sha256Of(goodSetup) + "\n" + "audio|1.0|@/audio.zip|sha256:" +
           sha256Of(goodAudio).substr(1) + "\n" + "game|1|@/Game.rgssad|sha256: " + sha256Of("data") + "\n" +
           "setup|1.0|@/generic.zip|sha-256:" + sha256Of(goodSetup) + "|mirror\n",
       goodRoutes(),
       "manifest FAIL, setup OK, audio OK, game OK",
       {"manifest line 1 FAIL looks like a pin but is not one: \"SHA256:" + sha256Of(goodSetup) + "\"" + notAPin,
        "manifest line 2 FAIL looks like a pin but is not one: \"sha256:" + sha256Of(goodAudio).substr(1) + "\"" +
            notAPin,
        "manifest line 3 FAIL looks like a pin but is not one: \"sha256: " + sha256Of("data") + "\"" + notAPin,
        "manifest line 4 FAIL looks like a pin but is not one: \"sha-256:" + sha256Of(goodSetup) + "\"" + notAPin,
        "manifest line 4 WARN fields after the URL are ignored (a URL cannot hold \"|\")",
        "manifest line 4 OK the setup_mac entry is used; this setup entry is not read"},
       "Virelune.app"},
      {"no setup entry at all",
       "setup_win|1|@/win.zip\naudio|1.0|@/audio.zip\ngame|1|@/Game.rgssad\n",
       goodRoutes(),
       "manifest OK, setup FAIL, audio OK, game OK",
       {"manifest line 1 OK setup_win is for Windows; the macOS launcher does not read it",
        "setup FAIL no setup entry: a first installation cannot get the game"}},
      {"a macOS setup URL without a version hides the generic pair",
       "setup_mac||@/setup.zip\nsetup|1.0|@/setup.zip\naudio|1.0|@/audio.zip\ngame|1|@/Game.rgssad\n",
       goodRoutes(),
       "manifest OK, setup FAIL, audio OK, game OK",
       {"manifest line 2 OK the setup_mac entry is used; this setup entry is not read",
        "setup FAIL the setup_mac entry of line 1 has a URL but no version, so the launcher never installs it: "
        "a first installation cannot get the game"}},
      {"a setup offered without audio or game",
       "setup|1.0|@/setup.zip\naudio|1.0|\n",
       goodRoutes(),
       "manifest OK, setup OK, audio WARN, game WARN",
       {"audio WARN not offered: a setup update installs a bundle without its audio folder, and a run installs "
        "only what is offered",
        "game WARN not offered: a setup update installs a bundle without its data archive, and a run installs "
        "only what is offered"},
       "Virelune.app"},
      {"the bundle only in a __MACOSX shadow",
       goodManifest,
       goodRoutes({{"/setup.zip", reply(200, forgeZip({file("__MACOSX/Virelune.app/Contents/._Info.plist"),
                                                       file("Virelune/readme.txt")}))}}),
       "manifest OK, setup FAIL, audio OK, game OK",
       {"setup FAIL setup archive missing Virelune.app"},
       "",
       true},
      {"a __MACOSX shadow beside the bundle is passed over",
       goodManifest,
       goodRoutes({{"/setup.zip",
                    reply(200, forgeZip(with({file("__MACOSX/Virelune.app/Contents/._Info.plist")}, goodBundle)))}}),
       "manifest OK, setup OK, audio OK, game OK",
       {},
       "Virelune.app",
       true},
      {"the bundle nested in a folder",
       goodManifest,
       goodRoutes({{"/setup.zip", reply(200, forgeZip({file("Dist/Virelune.app/Contents/Info.plist"),
                                                       program("Dist/Virelune.app/Contents/MacOS/Virelune"),
                                                       file("Dist/Virelune.app/Contents/Resources/icon.icns"),
                                                       file("Dist/Virelune.app/Contents/_CodeSignature/CodeResources",
                                                            testing::sealOfFiles({{"Resources/icon.icns", "x"}}))}))}}),
       "manifest OK, setup OK, audio OK, game OK",
       {},
       "Dist/Virelune.app"},
      {"an entry name holding ..",
       goodManifest,
       goodRoutes({{"/setup.zip", reply(200, forgeZip(with(goodBundle, {file("../evil")})))}}),
       "manifest OK, setup FAIL, audio OK, game OK",
       {"setup FAIL zip contains invalid path: ../evil"}},
      {"a bundle without a program or Info.plist",
       goodManifest,
       goodRoutes({{"/setup.zip", reply(200, forgeZip({file("Virelune.app/Contents/Resources/a"),
                                                       file("Virelune.app/Contents/MacOS/Helpers/tool")}))}}),
       "manifest OK, setup FAIL, audio OK, game OK",
       {"setup FAIL the bundle's Contents/MacOS holds no file: the game has no program to start",
        "setup WARN the bundle has no Contents/Info.plist", "setup WARN bundle is not signed"},
       "Virelune.app"},
      {"a link that leaves the unpacking folder",
       goodManifest,
       goodRoutes({{"/setup.zip", reply(200, forgeZip(with(goodBundle, {link("Virelune.app/Contents/Resources/up",
                                                                             "../../../..")})))}}),
       "manifest OK, setup FAIL, audio OK, game OK",
       {"setup FAIL zip contains invalid link: Virelune.app/Contents/Resources/up -> ../../../.."}},
      {"a link that leaves the bundle, which moves",
       goodManifest,
       goodRoutes(
           {{"/setup.zip", reply(200, forgeZip(with(goodBundle, {link("Virelune.app/Contents/Game", "../..")})))}}),
       "manifest OK, setup FAIL, audio OK, game OK",
       {"setup FAIL zip contains invalid link: Virelune.app/Contents/Game -> ../.."}},
      {"an audio file written through a link",
       goodManifest,
       goodRoutes({{"/audio.zip", reply(200, forgeZip({link("Audio", "Sound"), file("Audio/theme.ogg", "ogg")}))}}),
       "manifest OK, setup OK, audio FAIL, game OK",
       {"audio FAIL zip contains invalid path: Audio/theme.ogg"},
       "Virelune.app"},
      {"an unsigned bundle",
       goodManifest,
       goodRoutes({{"/setup.zip", reply(200, forgeZip({file("Virelune.app/Contents/Info.plist", "<plist/>"),
                                                       program("Virelune.app/Contents/MacOS/Virelune")}))}}),
       "manifest OK, setup WARN, audio OK, game OK",
       {"setup WARN bundle is not signed"},
       "Virelune.app"},
      {"a bundle with a file its seal does not list",
       goodManifest,
       goodRoutes({{"/setup.zip",
                    reply(200, forgeZip(with(goodBundle, {file("Virelune.app/Contents/Resources/notes.txt")})))}}),
       "manifest OK, setup FAIL, audio OK, game OK",
       {"setup FAIL sealed resource missing or invalid: Contents/Resources/notes.txt"},
       "Virelune.app"},
      {"audio files outside Audio/",
       goodManifest,
       goodRoutes({{"/audio.zip", reply(200, forgeZip({file("Audio/a.ogg"), file("readme.txt"), file("Game.rgssad"),
                                                       file("Sound/b.ogg")}))}}),
       "manifest OK, setup OK, audio WARN, game OK",
       {"audio WARN files outside Audio/, which land in the game root: Game.rgssad, Sound/b.ogg, readme.txt"},
       "Virelune.app"},
      {"an audio archive with nothing for Audio/",
       goodManifest,
       goodRoutes({{"/audio.zip", reply(200, forgeZip({file("audio/a.ogg")}))}}),
       "manifest OK, setup OK, audio WARN, game OK",
       {"audio WARN files outside Audio/, which land in the game root: audio/a.ogg",
        "audio WARN nothing lands in Audio/: after the update the game has no audio folder (the old one is in the "
        "backup)"},
       "Virelune.app"},
      {"a component answering 404",
       goodManifest,
       goodRoutes({{"/audio.zip", reply(404, "no")}}),
       "manifest OK, setup OK, audio FAIL, game OK",
       {"audio FAIL download failed: 404 Not Found"},
       "Virelune.app"},
      {"an http:// URL",
       "setup|1|@/setup.zip\naudio|1.0|@/audio.zip\ngame|1|http://127.0.0.1:1/Game.rgssad\n",
       goodRoutes(),
       "manifest OK, setup OK, audio OK, game FAIL",
       {"game FAIL an http:// URL: the launcher fetches https only",
        "game FAIL Get \"http://127.0.0.1:1/Game.rgssad\": unsupported protocol scheme \"http\": only https is "
        "allowed"},
       "Virelune.app"},
      // The scheme's letters count in any case, as libcurl reads them.
      {"an HTTP:// URL in capitals",
       "setup|1|@/setup.zip\naudio|1.0|@/audio.zip\ngame|1|HTTP://127.0.0.1:1/Game.rgssad\n",
       goodRoutes(),
       "manifest OK, setup OK, audio OK, game FAIL",
       {"game FAIL an http:// URL: the launcher fetches https only",
        "game FAIL Get \"HTTP://127.0.0.1:1/Game.rgssad\": unsupported protocol scheme \"http\": only https is "
        "allowed"},
       "Virelune.app"},
      {"a download that is no ZIP archive",
       goodManifest,
       goodRoutes({{"/setup.zip", reply(200, "<html>not found</html>")}}),
       "manifest OK, setup FAIL, audio OK, game OK",
       {"setup FAIL zip: not a valid zip file"}},
      {"a server that stops mid-body",
       goodManifest,
       goodRoutes({{"/Game.rgssad", testing::replyShort(1000, "half")}}),
       "manifest OK, setup OK, audio OK, game FAIL",
       {"game FAIL unexpected EOF"},
       "Virelune.app"},
      {"an empty data archive",
       goodManifest,
       goodRoutes({{"/Game.rgssad", reply(200, "")}}),
       "manifest OK, setup OK, audio OK, game FAIL",
       {"game FAIL the data archive is empty"},
       "Virelune.app"},
      {"an archive marked gzip is decoded as the launcher decodes it",
       goodManifest,
       goodRoutes({{"/audio.zip", testing::replyGzip(goodAudio)}}),
       "manifest OK, setup OK, audio OK, game OK",
       {},
       "Virelune.app"},
      {"a body marked with another encoding",
       goodManifest,
       goodRoutes({{"/Game.rgssad", reply(200, "data", {{"Content-Encoding", "br"}})},
                   {"/audio.zip", reply(200, testing::gzipCompress(goodAudio), {{"Content-Encoding", "x-gzip"}})}}),
       "manifest OK, setup OK, audio FAIL, game WARN",
       {"audio WARN answered with Content-Encoding \"x-gzip\": the launcher saves such a body as sent, without "
        "decoding it",
        "audio FAIL zip: not a valid zip file",
        "game WARN answered with Content-Encoding \"br\": the launcher saves such a body as sent, without decoding "
        "it"},
       "Virelune.app"},
      // Unicode lower-cases U+0130 to "i", so "GZ\u0130P" reads as "gzip" to
      // a Unicode-aware comparison; the client compares labels as ASCII and
      // saves such a body as sent.
      {"a label that folds to gzip only outside ASCII",
       goodManifest,
       goodRoutes(
           {{"/audio.zip", reply(200, testing::gzipCompress(goodAudio), {{"Content-Encoding", "GZ\xC4\xB0P"}})}}),
       "manifest OK, setup OK, audio FAIL, game OK",
       {"audio WARN answered with Content-Encoding \"GZ\xC4\xB0P\": the launcher saves such a body as sent, without "
        "decoding it",
        "audio FAIL zip: not a valid zip file"},
       "Virelune.app"},
  };
  // All cases share one server, and check() serves the manifest and the routes anew each time, so
  // an answer changed by one case does not last into the next one that sets that path.
  for (const FeedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const FeedReport report = check(c);
    EXPECT_EQ(verdicts(report), c.verdicts);
    EXPECT_EQ(findings(report), c.findings);
    // After a failed manifest the list is empty, and reading its first element would be out of
    // bounds.
    if (report.components.empty()) continue;
    // The first component is the setup, also when the manifest offers none, so bundle and shadow
    // can be read at a fixed place.
    EXPECT_EQ(report.components[0].bundle, c.bundle);
    EXPECT_EQ(report.components[0].shadowSkipped, c.shadow);
  }
}

// However many lines a manifest has that the launcher ignores, the report
// lists the findings about the first 10000 and counts the rest in one
// finding of the heaviest verdict among them, so a manifest of millions of
// such lines cannot fill the check's memory.
// A realistic signed bundle (a framework with its version links, a helper
// application, a script), packed by the archivers publishers use. Packed
// with its links, its seal verifies after the launcher's own extraction;
// packed without them, the framework's links arrive as copies and the seal
// says where.
TEST_F(FeedCheckTest, ARealBundlePackedByRealArchivers) {
  struct PackCase {
    std::string name;
    std::string command;  // run in the folder that holds Virelune.app; {zip} is the archive
    std::string entries;
    std::vector<std::string> findings;
  };
  // The framework's path as the seal names it, relative to the bundle, so it has no
  // "Virelune.app/" in front.
  const std::string engine = "Contents/Frameworks/Engine.framework/";
  // With -y, zip stores links as links; without it, it follows them and stores what they lead to.
  // The five links then become copies, the count of programs rises from 5 to 9 because copied
  // programs are counted again, and each of the five link paths gives one finding.
  const std::vector<PackCase> cases = {
      {"zip -r -y",
       "zip -q -r -y {zip} Virelune.app",
       "5 links, 5 programs",
       {"setup OK seal of 10 resources verified"}},
      {"bsdtar",
       "bsdtar --format zip -cf {zip} Virelune.app",
       "5 links, 5 programs",
       {"setup OK seal of 10 resources verified"}},
      {"zip -r without -y",
       "zip -q -r {zip} Virelune.app",
       "0 links, 9 programs",
       {"setup FAIL sealed resource missing or invalid: " + engine + "Engine",
        "setup FAIL sealed resource missing or invalid: " + engine + "Helpers",
        "setup FAIL sealed resource missing or invalid: " + engine + "Resources",
        "setup FAIL sealed resource missing or invalid: " + engine + "Versions/Current",
        "setup FAIL sealed resource missing or invalid: Contents/Resources/current.strings"}},
  };
  // Holds the bundle for all cases; it is made and signed once, so the cases differ only in how it
  // is packed.
  const testing::TempDir source;
  testing::makeSignedBundle(source / "Virelune.app");
  for (const PackCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case packs to this same path, which is why the previous archive is removed before the
    // command runs: zip adds to an archive that exists, and old entries would stay in it.
    const std::string zip = dir_ / "packed.zip";
    std::string command = c.command;
    // 5 is the length of "{zip}". Each command has to contain the marker, because replace throws
    // when find returns npos.
    command.replace(command.find("{zip}"), 5, zip);
    (void)removeEntry(zip);
    // Changes into the source folder first, so the entry names begin with "Virelune.app/" and not
    // with the path of the temporary folder.
    testing::runTool("/bin/sh", {"-c", "cd '" + source.path() + "' && " + command}, dir_ / "pack.log");
    // The archive is read after packing and served in place of the good one, under a manifest
    // without pins, so its unpredictable bytes need no hash.
    const FeedReport report =
        check({c.name, goodManifest, goodRoutes({{"/setup.zip", reply(200, readFile(zip))}}), "", {}});
    ASSERT_EQ(report.components.size(), 3u);
    const ComponentCheck& setup = report.components[0];
    // Stops the test before the counts are read through an unset value.
    ASSERT_TRUE(setup.entries);
    EXPECT_EQ(std::to_string(setup.entries->links) + " links, " + std::to_string(setup.entries->programs) + " programs",
              c.entries);
    // Lists the setup's findings alone, since the other components are not what these cases are
    // about.
    std::vector<std::string> found;
    for (const Finding& finding : setup.item.findings) {
      found.push_back("setup " + std::string(verdictName(finding.verdict)) + " " + finding.message);
    }
    EXPECT_EQ(found, c.findings);
  }
}

// Checks the limit on listed findings with a manifest just over it.
TEST_F(FeedCheckTest, FindingsAboutLinesAreListedUpToALimit) {
  std::string manifest = goodManifest;
  for (int i = 0; i < 10002; ++i) manifest += "two|fields\n";
  manifest += "setup_win|1.0|@/win.zip\n";  // an OK one, the last not listed
  const FeedReport report = check({"many ignored lines", manifest, goodRoutes(), "", {}});
  const std::vector<Finding>& found = report.manifest.findings;
  // The 10000 that are listed and the one that counts the rest.
  ASSERT_EQ(found.size(), 10001u);
  EXPECT_EQ(found[9999].line, 10004u);
  EXPECT_EQ(found[9999].message, "ignored: fewer than three \"|\" fields: two|fields");
  // The three not listed are two warnings and one OK, so the summary takes the warning although
  // the last of them is OK.
  EXPECT_EQ(found[10000].verdict, Verdict::warn);
  EXPECT_EQ(found[10000].message, "3 more findings about lines, not listed");
  EXPECT_EQ(found[10000].line, 0u);
  EXPECT_EQ(verdicts(report), "manifest WARN, setup OK, audio OK, game OK");
}

// A feed signed as a publisher signs it, checked with a key that may or may
// not be the signer's, and served with or without its signature.
TEST_F(FeedCheckTest, SignatureOfTheManifest) {
  // Two separate key pairs. The stranger never signs anything here; its public key stands for a
  // launcher that holds a key other than the publisher's.
  const testing::FeedSigner publisher;
  const testing::FeedSigner stranger;
  // Signed in the form that is served, address included. All signatures below cover this text,
  // which is what makes the changed manifest fail.
  const std::string served = withBase(pinnedManifest);
  // The signature's trusted comment holds the time and the name of the signed file in fields
  // separated by a tab. The check reads the time from it and compares the name with the manifest
  // it fetched.
  const std::string comment = "timestamp:1700000000\tfile:patchmanifest.txt";
  const std::string signature = publisher.sign(served, {.trustedComment = comment});
  const std::string legacySignature = publisher.sign(served, {.legacy = true, .trustedComment = comment});
  // A signature scenario, with the keys the check holds kept apart from what the server sends, so
  // that either side can be the wrong one.
  struct Case {
    std::string name;
    std::vector<FeedPublicKey> keys;
    std::string manifest;  // as served
    Reply minisig;
    std::string failure;  // the manifest's finding, "" when it verifies
  };
  // The oversized body is a good signature filled up with newlines to 65537 bytes, one more than
  // allowed, so only its length is wrong. With two keys the order does not matter, as long as one
  // of them has the signature's key id. When no key has it, the finding names the signer's id and
  // not the id of a key held.
  const Case cases[] = {
      {"good", {keyOf(publisher)}, served, reply(200, signature), ""},
      {"the legacy form",
       {keyOf(publisher)},
       served,
       reply(200, legacySignature),
       "manifest signature: malformed (legacy signature; sign without -l)"},
      {"signed for another feed",
       {keyOf(publisher)},
       served,
       reply(200, publisher.sign(served, {.trustedComment = std::nullopt, .fileName = "betamanifest.txt"})),
       "manifest signature: signed for betamanifest.txt"},
      {"a signature body larger than 64 KiB",
       {keyOf(publisher)},
       served,
       reply(200, signature + std::string(64 * 1024 + 1 - signature.size(), '\n')),
       "manifest signature: malformed (larger than 64 KiB)"},
      {"the second of two keys", {keyOf(stranger), keyOf(publisher)}, served, reply(200, signature), ""},
      {"another key",
       {keyOf(stranger)},
       served,
       reply(200, signature),
       "manifest signature: unknown key id " + publisher.keyId()},
      {"the manifest changed after signing",
       {keyOf(publisher)},
       served + "# late edit\n",
       reply(200, signature),
       "manifest signature: does not verify"},
      {"no signature uploaded",
       {keyOf(publisher)},
       served,
       reply(404, "no"),
       "manifest signature: missing (404 Not Found)"},
  };
  // Does not use check(), because a case brings a manifest whose address is already filled in and
  // a signature route of its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("/patchmanifest.txt", reply(200, c.manifest));
    server_.route("/patchmanifest.txt.minisig", c.minisig);
    for (const auto& [path, answer] : goodRoutes()) server_.route(path, answer);
    const std::string work = dir_ / "work";
    ASSERT_TRUE(makeDirs(work, 0700));
    // The keys belong to the case in the table, so they outlive the call that refers to them.
    const FeedReport report = checkFeed(server_.url("/patchmanifest.txt"), work, {discardProgress, nullptr, c.keys});
    // Holding a key is what makes a signature required; whether the server has one plays no part.
    EXPECT_TRUE(report.signature.required);
    EXPECT_EQ(report.signature.verified, c.failure.empty());
    // An empty failure text marks the cases that verify, and only for those are the key id, the
    // time and the comment filled in.
    if (c.failure.empty()) {
      EXPECT_EQ(findings(report), std::vector<std::string>{});
      EXPECT_EQ(report.verdict(), Verdict::ok);
      EXPECT_EQ(report.signature.keyId, publisher.keyId());
      EXPECT_EQ(report.signature.timestamp, 1700000000u);
      EXPECT_EQ(report.signature.trustedComment, comment);
    } else {
      // The whole feed fails, yet every component is still tried.
      EXPECT_EQ(findings(report), std::vector<std::string>{"manifest FAIL " + c.failure});
      EXPECT_EQ(report.verdict(), Verdict::fail);
      EXPECT_EQ(verdicts(report), "manifest FAIL, setup OK, audio OK, game OK");
      // A key id is reported only for a signature that verified. The id of an unknown key appears
      // in the finding and not here.
      EXPECT_EQ(report.signature.keyId, "");
    }
    // The next case makes the folder again, so each one starts from an empty folder.
    ASSERT_TRUE(removeTree(work));
  }
}

// Without a key the feed is unsigned, as for a launcher built without one:
// no signature is asked for, so none can fail the check.
TEST_F(FeedCheckTest, WithoutKeysNoSignatureIsFetched) {
  // A body that would fail if it were read. The count of requests then shows that it was not even
  // fetched, which a good verdict alone would leave open.
  server_.route("/patchmanifest.txt.minisig", reply(200, "not a signature"));
  const FeedReport report = check({"unsigned", pinnedManifest, goodRoutes(), "", {}});
  EXPECT_FALSE(report.signature.required);
  EXPECT_EQ(report.verdict(), Verdict::ok);
  EXPECT_EQ(server_.requestCount("/patchmanifest.txt.minisig"), 0);
}

// Each component's pin against what the host serves, in a signed and in an
// unsigned feed.
TEST_F(FeedCheckTest, PinsAgainstTheDownloads) {
  // One publisher signs all the cases; an unsigned feed is the same feed checked without its key.
  const testing::FeedSigner publisher;
  // The expected verdict is used for the game and for the whole feed, as nothing else in these
  // feeds can weigh more.
  struct Case {
    std::string name;
    bool signedFeed;
    std::string gameLine;  // the manifest's game line
    std::string pin;       // the game's pin check, "<VERDICT> <message>"
    Verdict feed;
  };
  // "dbta" has the length of "data", so the size piece agrees with the download and the hash alone
  // decides. A missing pin is a failure for a launcher with keys and a warning for one without; a
  // mismatch fails in both.
  const Case cases[] = {
      {"a match", true, "game|1|@/Game.rgssad" + pinOf("data"), "OK sha256 matches", Verdict::ok},
      {"a match in upper case", false, "game|1|@/Game.rgssad|sha256:" + upperCase(sha256Of("data")),
       "OK sha256 matches", Verdict::ok},
      {"a mismatch", true, "game|1|@/Game.rgssad" + pinOf("dbta"),
       "FAIL sha256 of the download is " + sha256Of("data") + ": the launcher refuses it as not matching the manifest",
       Verdict::fail},
      {"a mismatch in an unsigned feed", false, "game|1|@/Game.rgssad" + pinOf("dbta"),
       "FAIL sha256 of the download is " + sha256Of("data") + ": the launcher refuses it as not matching the manifest",
       Verdict::fail},
      {"none in a signed feed", true, "game|1|@/Game.rgssad",
       "FAIL none: a launcher with feed keys refuses to download it", Verdict::fail},
      {"none in an unsigned feed", false, "game|1|@/Game.rgssad",
       "WARN none: nothing shows the download is the file meant", Verdict::warn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = dir_ / "work";
    ASSERT_TRUE(makeDirs(work, 0700));
    const FeedReport report = checkGameLine(publisher, c.signedFeed, c.gameLine, work);
    // The components are read by position below, so the test must stop if one is absent.
    ASSERT_EQ(report.components.size(), 3u);
    EXPECT_EQ(pinResult(report.components[0]), "OK sha256 matches");
    EXPECT_EQ(pinResult(report.components[1]), "OK sha256 matches");
    const ComponentCheck& game = report.components[2];
    EXPECT_EQ(pinResult(game), c.pin);
    // The hash is that of the bytes received, and it is reported whether or not the pin agrees.
    EXPECT_EQ(game.sha256, sha256Of("data"));
    // The file's own checks pass; the pin alone sets the verdict.
    EXPECT_EQ(game.item.verdict(), Verdict::ok);
    // The component's verdict takes in the pin, unlike the item's above.
    EXPECT_EQ(game.verdict(), c.feed);
    // The manifest, setup and audio are all OK here, so the feed's verdict comes down to that of
    // the game.
    EXPECT_EQ(report.verdict(), c.feed);
    ASSERT_TRUE(removeTree(work));
  }
}

// The index beside an archive, held against the archive entry for entry:
// a match, each kind of difference named at its first place, an index that
// does not match its pin, does not parse or is missing, and a pinned line
// without one.
TEST_F(FeedCheckTest, IndexAgainstTheArchive) {
  // Differs from the script in the good bundle, which has no "echo"; both the archive and the
  // index line are made from this one string.
  const std::string program = "#!/bin/sh\necho\n";
  // One entry of each kind an index can describe: a folder, a plain file, a program and a link.
  // The index below lists them in this order.
  const std::string audio = forgeZip({
      file("Audio/", "", 040755),
      file("Audio/theme.ogg", "ogg"),
      file("Audio/tool", program, 0100755),
      link("Audio/alias.ogg", "theme.ogg"),
  });
  const std::string head = "virelune-index 1\nD\tAudio/\n";
  const std::string theme = fileLine("Audio/theme.ogg", "ogg");
  const std::string tool = fileLine("Audio/tool", program, "755");
  const std::string alias = "L\ttheme.ogg\tAudio/alias.ogg\n";
  // The correct index. Each case builds a variation of it from the same parts.
  const std::string index = head + theme + tool + alias;
  const std::string differs = "FAIL does not match the archive: ";
  // A line of `index` with one field replaced.
  const auto edited = [&](const std::string& line, std::size_t field, const std::string& value) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Each search begins behind the tab found before; the loop ends at the last field, which has
    // no tab after it.
    for (std::size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    // The last field runs to the end of the line without its newline, hence the 1 that is taken
    // off.
    fields.push_back(line.substr(start, line.size() - 1 - start));
    fields[field] = value;
    std::string out;
    // A tab goes before every field but the first. The test for an empty result works because the
    // first field is a letter and never empty.
    for (const std::string& f : fields) out += (out.empty() ? "" : "\t") + f;
    return out + "\n";
  };
  // Describes the audio line's pins, the index served beside the archive and the single index
  // result expected. The setup and game lines stay good in each case.
  struct Case {
    std::string name;
    std::string pins;                 // after the audio line's URL; "@index" is the served index's pin
    std::optional<std::string> text;  // served at /audio.zip.index; none: 404
    std::string want;                 // "<VERDICT> <message>", "" when unset
  };
  // The archive's own pin and length are right, so only the index can spoil the result.
  const std::string pinned = pinOf(audio) + "|index:@index";
  // An index is first held against its pin, so the wrong ones are pinned as they are served;
  // otherwise the comparison with the archive would not be reached. In the kind case the file line
  // is built from the link's target, so size and hashes agree and just the kind differs. The
  // CRC-32 expected from the archive is cut out of a made-up line at offset 8. Swapping two lines
  // shows up as a wrong path at entry 2.
  const std::vector<Case> cases = {
      {"a match", pinned, index, "OK index of 4 entries matches the archive"},
      {"a path", pinned, head + edited(theme, 5, "Audio/Theme.ogg") + tool + alias,
       differs + "entry 2: \"Audio/Theme.ogg\" in the index, \"Audio/theme.ogg\" in the archive"},
      {"the order", pinned, head + tool + theme + alias,
       differs + "entry 2: \"Audio/tool\" in the index, \"Audio/theme.ogg\" in the archive"},
      {"a kind", pinned, head + theme + tool + fileLine("Audio/alias.ogg", "theme.ogg"),
       differs + "\"Audio/alias.ogg\": a file in the index, a link in the archive"},
      {"a folder as a file", pinned, "virelune-index 1\n" + fileLine("Audio/", "") + theme + tool + alias,
       differs + "\"Audio/\": a file in the index, a folder in the archive"},
      {"a mode", pinned, head + theme + edited(tool, 1, "644") + alias,
       differs + "\"Audio/tool\": mode 644 in the index, 755 in the archive"},
      {"a size", pinned, head + edited(theme, 2, "4") + tool + alias,
       differs + "\"Audio/theme.ogg\": size 4 in the index, 3 in the archive"},
      {"a CRC-32", pinned, head + edited(theme, 3, "00000000") + tool + alias,
       differs + "\"Audio/theme.ogg\": CRC-32 00000000 in the index, " + fileLine("x", "ogg").substr(8, 8) +
           " in the archive"},
      {"a SHA-256", pinned, head + edited(theme, 4, sha256Of("ogh")) + tool + alias,
       differs + "\"Audio/theme.ogg\": SHA-256 " + sha256Of("ogh") + " in the index, " + sha256Of("ogg") +
           " in the archive"},
      {"a link target", pinned, head + theme + tool + "L\tTheme.ogg\tAudio/alias.ogg\n",
       differs + "\"Audio/alias.ogg\": link target \"Theme.ogg\" in the index, \"theme.ogg\" in the archive"},
      {"an entry left out", pinned, head + theme + tool,
       differs + "\"Audio/alias.ogg\": in the archive, not in the index"},
      {"an entry too many", pinned, index + "D\tAudio/SE/\n",
       differs + "\"Audio/SE/\": in the index, not in the archive"},
      {"text that is no index", pinned, head + "F\t600\t1\n", "FAIL index: line 3: a file line has six fields"},
      {"another index's pin", pinOf(audio) + "|index:" + sha256Of("other"), index,
       "FAIL sha256 of the index is " + sha256Of(index) + ": the launcher refuses it as not matching the manifest"},
      {"no index served", pinned, std::nullopt, "FAIL index of \"@/audio.zip\" not available: 404 Not Found"},
      {"a pinned line without an index pin", pinOf(audio), index, "WARN no index: pin; updates take the whole archive"},
      {"an unpinned line without one", "", index, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pins = c.pins;
    // Has to happen before check() sees the manifest, since that replaces "@" with the server's
    // address and would break the marker. 6 is the length of "@index". Where no index is served
    // the pin only has to be well formed, because nothing arrives to compare with it.
    if (const std::size_t at = pins.find("@index"); at != std::string::npos) {
      pins.replace(at, 6, sha256Of(c.text.value_or("")));
    }
    server_.route("/audio.zip", reply(200, audio));
    // Without a text the request is answered with 404, which the check reports as an index that is
    // not available.
    server_.route("/audio.zip.index", c.text ? reply(200, *c.text) : reply(404, "no"));
    const std::string manifest = "setup_mac|1.0|@/setup.zip" + setupPins + "\naudio|1.0|@/audio.zip" + pins +
                                 "\ngame|1|@/Game.rgssad" + pinOf("data") + "\n";
    Routes routes = goodRoutes();
    // check() sets its routes after the two above, so the good archive and the good index would
    // replace them. The prefix "/audio.zip" matches both paths.
    std::erase_if(routes, [](const auto& route) { return route.first.starts_with("/audio.zip"); });
    const FeedReport report = check({c.name, manifest, routes, "", {}});
    ASSERT_EQ(report.components.size(), 3u);
    const ComponentCheck& checked = report.components[1];
    // The expected message for the missing index holds a URL, so its "@" has to be filled in as
    // well; the other messages have none.
    const std::string want = withBase(c.want);
    // An unset check compares as "", the result for a line without any pin: such a line is not
    // asked for an index.
    EXPECT_EQ(checked.indexCheck
                  ? std::string(verdictName(checked.indexCheck->verdict)) + " " + checked.indexCheck->message
                  : "",
              want);
    // The archive itself is fine: the index alone sets the verdict.
    EXPECT_EQ(checked.item.verdict(), Verdict::ok);
    EXPECT_EQ(report.components[0].verdict(), Verdict::ok);
    // check() leaves the work folder behind, and this clears it for the next case.
    ASSERT_TRUE(removeTree(dir_ / "work"));
  }
}

// A line's length in a feed: what a launcher makes of a missing or malformed
// one, and a host that sends more than it says.
TEST_F(FeedCheckTest, LengthsOfTheDownloads) {
  const testing::FeedSigner publisher;
  // Only the hash, so that each case can add a size piece of its own or none.
  const std::string pin = "|sha256:" + sha256Of("data");
  // Compares the findings of the items, not the pin results, because remarks about a length are
  // reported on the component itself.
  struct Case {
    std::string name;
    bool signedFeed;
    std::string gameLine;
    std::vector<std::string> findings;
    Verdict feed;
  };
  // A missing size is worth a warning only with keys, and a malformed one fails with keys and
  // warns without. "+4" and "4x" both contain the right number, so they show that nothing but
  // plain digits is read as a size. The last case announces 3 bytes for the 4 of "data" and fails
  // as a download, before any hash could be compared.
  const Case cases[] = {
      {"pinned without a size in a signed feed",
       true,
       "game|1|@/Game.rgssad" + pin,
       {"game WARN no size: a host can send without end"},
       Verdict::warn},
      {"pinned without a size in an unsigned feed", false, "game|1|@/Game.rgssad" + pin, {}, Verdict::ok},
      {"a malformed size in a signed feed",
       true,
       "game|1|@/Game.rgssad" + pin + "|size:+4",
       {"game FAIL a malformed size: piece: a launcher with feed keys refuses to download it"},
       Verdict::fail},
      {"a malformed size in an unsigned feed",
       false,
       "game|1|@/Game.rgssad" + pin + "|size:4x",
       {"game WARN a malformed size: piece, which a launcher reads as no size"},
       Verdict::warn},
      {"a host sending more than the size",
       true,
       "game|1|@/Game.rgssad" + pin + "|size:3",
       {"game FAIL download failed: \"" + server_.url("/Game.rgssad") + "\" is longer than the manifest's 3 bytes"},
       Verdict::fail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = dir_ / "work";
    ASSERT_TRUE(makeDirs(work, 0700));
    const FeedReport report = checkGameLine(publisher, c.signedFeed, c.gameLine, work);
    // The setup and audio are good, so apart from the seal that findings() drops, the list holds
    // remarks on the game alone.
    EXPECT_EQ(findings(report), c.findings);
    EXPECT_EQ(report.verdict(), c.feed);
    ASSERT_TRUE(removeTree(work));
  }
}

// Each game_patch line is listed with its from and to versions, its patch
// downloaded against its pin and its frame read, and with a reference
// archive applied as the launcher applies it; signed feeds with an unpinned
// patch, a patch to another version and unusable frames say what a launcher
// would do with them.
TEST_F(FeedCheckTest, PatchesOfTheDataArchive) {
  // Builds about 200 kB of text that is the same on every run. A line has at least 7 characters,
  // so there are fewer than 28600 of them and i * 7919 stays far below the limit of an int.
  const std::string v1 = [] {
    std::string data;
    for (int i = 0; data.size() < 200000; ++i) data += "map " + std::to_string(i * 7919 % 1009) + ";\n";
    return data;
  }();
  std::string v2 = v1;
  // Six characters for six, so the new version has the old one's length and differs at a single
  // place, which keeps the patch small.
  v2.replace(50000, 6, "EDITED");
  const std::string patch = testing::zstdPatchOf(v1, v2);
  // The same patch made without the frame's checksum, which a launcher refuses even though the
  // content would come out right.
  const std::string unchecked = testing::zstdPatchOf(v1, v2, {"--no-check"});
  // An old version altered at another place and again with its length kept. The patch can be
  // applied to it, but the result differs from what the checksum covers.
  std::string otherV1 = v1;
  otherV1.replace(1000, 8, "MODIFIED");
  // One patch line, the bytes served for it and the archive it is applied to. The expected text
  // joins verdict, pin result and findings, so one comparison covers all three.
  struct Case {
    std::string name;
    std::string lines;      // the game and patch lines ("@" the server)
    std::string served;     // at /p.zst
    std::string reference;  // the reference archive's content; "" for none
    std::string want;       // "<verdict> | pin <pin result> | <finding>..."
  };
  // Pins the new version, which is what the result of applying a patch is compared with.
  const std::string gameLine = "game|2|@/Game.rgssad" + pinOf(v2) + "\n";
  // The third patch case and the last two show that a FAIL in applying or reading outweighs a good
  // or missing pin. A patch to another version than the game line's is still applied and reported,
  // with a warning that no launcher would use it. The cases without a pin serve other bytes than
  // the patch, or leave the pin out to show its warning.
  const Case cases[] = {
      {"applied to the reference", gameLine + "game_patch|2|@/p.zst|from:1" + pinOf(patch), patch, v1,
       "OK | pin OK sha256 matches | OK applies to the reference and gives the archive the game line pins"},
      {"without a reference", gameLine + "game_patch|2|@/p.zst|from:1" + pinOf(patch), patch, "",
       "WARN | pin OK sha256 matches | WARN not applied: --reference FILE, the archive of version \"1\", applies it "
       "as a launcher would"},
      {"a reference of other content", gameLine + "game_patch|2|@/p.zst|from:1" + pinOf(patch), patch, otherV1,
       "FAIL | pin OK sha256 matches | FAIL checksum mismatch"},
      {"to another version than the game line's", gameLine + "game_patch|3|@/p.zst|from:1" + pinOf(patch), patch, v1,
       "WARN | pin OK sha256 matches | WARN a patch to version \"3\", but the game line offers \"2\": no launcher "
       "applies it | OK applies to the reference and gives the archive the game line pins"},
      {"no pin", gameLine + "game_patch|2|@/p.zst|from:1", patch, v1,
       "WARN | pin WARN none: nothing shows the download is the file meant | OK applies to the reference and gives "
       "the archive the game line pins"},
      {"not a zstd frame", gameLine + "game_patch|2|@/p.zst|from:1", "a text", v1,
       "FAIL | pin WARN none: nothing shows the download is the file meant | FAIL not a zstd frame"},
      {"a frame without its checksum", gameLine + "game_patch|2|@/p.zst|from:1", unchecked, v1,
       "FAIL | pin WARN none: nothing shows the download is the file meant | FAIL frame has no checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("/patchmanifest.txt",
                  reply(200, withBase("setup_mac|1.0|@/setup.zip\naudio|1.0|@/audio.zip\n" + c.lines)));
    // "/Game.rgssad" replaces the good answer, because the game line pins the new version;
    // "/p.zst" is not among the good routes and is added.
    for (const auto& [path, answer] :
         goodRoutes({{"/Game.rgssad", reply(200, v2)}, {"/p.zst", reply(200, c.served)}})) {
      server_.route(path, answer);
    }
    const std::string reference = dir_ / "reference";
    // A case without a reference does not remove the file of an earlier one. It passes an empty
    // path to the check instead, so the old file is not used.
    if (!c.reference.empty()) writeFile(reference, c.reference);
    const std::string work = dir_ / "work";
    ASSERT_TRUE(makeDirs(work, 0700));
    // The empty braces are the feed keys, so these are unsigned feeds, and the fourth option is
    // the path of the reference archive.
    const FeedReport report = checkFeed(server_.url("/patchmanifest.txt"), work,
                                        {discardProgress, nullptr, {}, c.reference.empty() ? "" : reference});
    EXPECT_EQ(testing::listTree(work), "") << "each patch's files go once it has been checked";
    // Patches have a list of their own and are not among the components.
    ASSERT_EQ(report.patches.size(), 1u);
    const ComponentCheck& checked = report.patches[0];
    EXPECT_EQ(checked.from, "1");
    EXPECT_EQ(checked.line, 4u);
    // The size of the patch as downloaded, not of the archive it produces.
    EXPECT_EQ(checked.item.size, static_cast<std::int64_t>(c.served.size()));
    // The verdict of the whole check is used, so that a missing pin shows as a warning even where
    // applying the patch went well.
    std::string got = std::string(verdictName(checked.verdict())) + " | pin " + pinResult(checked);
    for (const Finding& finding : checked.item.findings) {
      got += " | " + std::string(verdictName(finding.verdict)) + " " + finding.message;
    }
    EXPECT_EQ(got, c.want);
    // At least as heavy, not equal: the setup and audio lines here have no pins and bring warnings
    // of their own, so the feed is at WARN even when the patch is OK.
    EXPECT_GE(report.verdict(), checked.verdict());
    ASSERT_TRUE(removeTree(work));
  }
}

// Findings carry feed text as it came, and each form of the report escapes
// it once: a version holding a backslash shows as one escape in the text
// report and as itself in the JSON document.
TEST(FeedReportText, FeedTextInAFindingIsEscapedOnce) {
  // Filled in by hand, without a server or a download, because only the judging functions and the
  // two report forms are tested here.
  FeedReport report;
  report.manifestURL = "https://h/patchmanifest.txt";
  report.manifest.name = "manifest";
  ComponentCheck patch;
  patch.kind = ComponentKind::game;
  patch.item.name = "patch";
  patch.entryType = "game_patch";
  patch.line = 4;
  // The doubled backslash is C++ notation; the version holds one backslash followed by a "b".
  patch.version = "2.0\\b";
  patch.from = "1\\b";
  // Gives a finding only when the two versions differ. The game's version here ends in an escape
  // character, so the message also holds a control character.
  if (auto target = judgePatchTarget(patch.version, "2\x1b")) patch.item.findings.push_back(*target);
  // There is no result because no reference was given, which leads to the remark that names the
  // version the patch starts from.
  patch.item.findings.push_back(judgePatchApplied(std::nullopt, "", patch.from));
  report.patches.push_back(patch);

  const std::string text = reportText(report);
  // In the text report the backslash becomes \x5C and the escape character \x1B, each as visible
  // characters.
  EXPECT_NE(text.find("    WARN a patch to version \"2.0\\x5Cb\", but the game line offers \"2\\x1B\": no launcher "
                      "applies it\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("the archive of version \"1\\x5Cb\", applies it"), std::string::npos) << text;
  // Escaping twice would turn the backslash of \x5C into another \x5C, giving \x5Cx5Cb, so this
  // fragment would show it.
  EXPECT_EQ(text.find("x5Cx5C"), std::string::npos) << text;

  const nlohmann::json document = nlohmann::json::parse(reportJson(report));
  // Parsing undoes the escapes of JSON, so the message must come back with the same bytes the feed
  // had.
  EXPECT_EQ(document["patches"][0]["findings"][0]["message"],
            "a patch to version \"2.0\\b\", but the game line offers \"2\x1b\": no launcher applies it");
}

// A component that was not downloaded whole has no pin result: there is
// nothing to compare.
TEST_F(FeedCheckTest, NoPinResultWithoutAWholeDownload) {
  // The audio line is there but its download fails, while the game is not in the manifest at all.
  // These are the two ways to end up without a file.
  const FeedReport report = check({"404 and not offered",
                                   "setup|1|@/setup.zip" + setupPins + "\naudio|1.0|@/audio.zip\n",
                                   goodRoutes({{"/audio.zip", reply(404, "no")}}),
                                   "",
                                   {}});
  // A component that is not offered still has its place in the report, so the game can be read at
  // index 2.
  ASSERT_EQ(report.components.size(), 3u);
  EXPECT_EQ(pinResult(report.components[0]), "OK sha256 matches");
  EXPECT_EQ(pinResult(report.components[1]), "");
  // Without a complete file no hash is reported either, not even one of the part that arrived.
  EXPECT_EQ(report.components[1].sha256, "");
  EXPECT_EQ(pinResult(report.components[2]), "");
}

// The JSON document carries the signature and each component's pin.
TEST_F(FeedCheckTest, JsonCarriesTheSignatureAndThePins) {
  const testing::FeedSigner publisher;
  // The audio's hash is wrong but its length is right, so the download completes and it is the pin
  // that fails. The game line has no pin, which is a failure because the check below holds a key.
  const std::string text = withBase("setup_mac|1.0|@/setup.zip" + setupPins + "\n" + "audio|1.0|@/audio.zip" +
                                    "|sha256:" + sha256Of("other") + "|size:" + std::to_string(goodAudio.size()) +
                                    "\n" + "game|1|@/Game.rgssad\n");
  server_.route("/patchmanifest.txt", reply(200, text));
  // A trusted comment with just a time and no file name; the signature still counts as verified.
  server_.route("/patchmanifest.txt.minisig", reply(200, publisher.sign(text, {.trustedComment = "timestamp:42"})));
  for (const auto& [path, answer] : goodRoutes()) server_.route(path, answer);
  // A variable of its own, since the options refer to the keys without holding them.
  const std::vector<FeedPublicKey> keys = {keyOf(publisher)};
  const std::string work = dir_ / "work";
  ASSERT_TRUE(makeDirs(work, 0700));
  const nlohmann::json document = nlohmann::json::parse(
      reportJson(checkFeed(server_.url("/patchmanifest.txt"), work, {discardProgress, nullptr, keys})));

  EXPECT_EQ(document["verdict"], "FAIL");
  // The whole object is compared, so an extra or missing field fails the test too.
  EXPECT_EQ(
      document["manifest"]["signature"],
      nlohmann::json(
          {{"verified", true}, {"keyId", publisher.keyId()}, {"timestamp", 42}, {"trustedComment", "timestamp:42"}}));
  const nlohmann::json& components = document["components"];
  EXPECT_EQ(components[0]["pin"], sha256Of(goodSetup));
  EXPECT_EQ(components[0]["sha256"], sha256Of(goodSetup));
  EXPECT_EQ(components[0]["pinCheck"]["verdict"], "OK");
  // The index's pin is reported beside the archive's, and the result of comparing it is a separate
  // field.
  EXPECT_EQ(components[0]["indexPin"], sha256Of(goodSetupIndex));
  EXPECT_EQ(components[0]["indexCheck"],
            nlohmann::json({{"verdict", "OK"}, {"message", "index of 4 entries matches the archive"}}));
  EXPECT_EQ(components[0]["verdict"], "OK");
  EXPECT_EQ(components[1]["pin"], sha256Of("other"));
  EXPECT_EQ(components[1]["sha256"], sha256Of(goodAudio));
  EXPECT_EQ(components[1]["pinCheck"]["verdict"], "FAIL");
  // The component's verdict counts its pin, though the archive itself is fine.
  EXPECT_EQ(components[1]["verdict"], "FAIL");
  // A pin that does not match is not entered among the findings, so a reader of the JSON has to
  // look at pinCheck as well.
  EXPECT_EQ(components[1]["findings"], nlohmann::json::array());
  // Null and not absent, so every component has the same pin fields.
  EXPECT_EQ(components[1]["indexPin"], nullptr);
  EXPECT_EQ(components[1]["indexCheck"],
            nlohmann::json({{"verdict", "WARN"}, {"message", "no index: pin; updates take the whole archive"}}));
  EXPECT_EQ(components[2]["pin"], nullptr);
  // The data archive is not a ZIP file and has no index to check, so this is null even in a signed
  // feed.
  EXPECT_EQ(components[2]["indexCheck"], nullptr);
  EXPECT_EQ(
      components[2]["pinCheck"],
      nlohmann::json({{"verdict", "FAIL"}, {"message", "none: a launcher with feed keys refuses to download it"}}));
  // Counts the manifest and the three components by their heaviest result: audio and game fail,
  // manifest and setup are OK. The audio's index warning is covered by its failure and does not
  // count separately.
  EXPECT_EQ(document["counts"], nlohmann::json({{"fail", 2}, {"warn", 0}, {"ok", 2}}));

  // Unsigned, the signature is null and the manifest's fields are unchanged.
  server_.route("/patchmanifest.txt", reply(200, withBase(pinnedManifest)));
  // Emptied between the two runs, so that the second starts as the first did.
  ASSERT_TRUE(removeTree(work));
  ASSERT_TRUE(makeDirs(work, 0700));
  // The keys are left out of the options, which makes the feed unsigned. The name has an
  // underscore because "unsigned" is a C++ keyword.
  const nlohmann::json unsigned_ =
      nlohmann::json::parse(reportJson(checkFeed(server_.url("/patchmanifest.txt"), work, {discardProgress, nullptr})));
  EXPECT_EQ(unsigned_["manifest"]["signature"], nullptr);
  EXPECT_EQ(unsigned_["verdict"], "OK");
}

// Raised by the progress sink below once the audio check starts, the way a
// signal handler raises the flag of a Ctrl-C.
CancelFlag stopAtAudio{false};

// Depends on the wording of the progress text: if the check announced the audio differently, the
// flag would stay down and the test would fail on an uninterrupted report.
void raiseAtAudio(std::string_view text) {
  if (text.starts_with("Checking audio")) stopAtAudio = true;
}

// Once the flag is up nothing more is fetched: the download under way fails
// as interrupted, later components are marked as not checked, and the report
// is a failure even where every item checked so far passed.
TEST_F(FeedCheckTest, StopsWhenTheFlagIsRaised) {
  server_.route("/patchmanifest.txt", reply(200, withBase(goodManifest)));
  for (const auto& [path, answer] : goodRoutes()) server_.route(path, answer);
  // The flag is a global, so it would still be up if the test ran a second time in the same
  // process.
  stopAtAudio = false;
  const std::string work = dir_ / "work";
  ASSERT_TRUE(makeDirs(work, 0700));
  // The sink and the check share the flag: the check calls the sink, the sink raises the flag, and
  // the check finds it raised when it goes to fetch the audio.
  const FeedReport report = checkFeed(server_.url("/patchmanifest.txt"), work, {raiseAtAudio, &stopAtAudio});
  EXPECT_TRUE(report.interrupted);
  EXPECT_EQ(report.verdict(), Verdict::fail);
  // The setup was finished before the flag went up and keeps its OK; the audio and the game count
  // as failures because neither was checked.
  EXPECT_EQ(verdicts(report), "manifest OK, setup OK, audio FAIL, game FAIL");
  EXPECT_EQ(findings(report), (std::vector<std::string>{
                                  "audio FAIL Get \"" + server_.url("/audio.zip") + "\": interrupted",
                                  "game FAIL not checked: the check was interrupted",
                              }));
  // No request at all: the flag is seen before anything is sent, so the interrupted download never
  // reached the server.
  EXPECT_EQ(server_.requestCount("/audio.zip"), 0);
  EXPECT_EQ(server_.requestCount("/Game.rgssad"), 0);
  // Stopping early must not leave files in the work folder, neither from the setup that was
  // checked nor from the download that was cut off.
  EXPECT_EQ(testing::listTree(work), "");
}

}  // namespace
}  // namespace virelune
