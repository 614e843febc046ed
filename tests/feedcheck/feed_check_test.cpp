#include "feedcheck/feed_check.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/file_system.h"
#include "base/line_reader.h"
#include "support/file_tree.h"
#include "support/updater_fixture.h"

namespace virelune {
namespace {

using testing::ForgedEntry;
using testing::forgeZip;
using testing::Reply;
using testing::reply;
using testing::unixAttributes;

void discardProgress(std::string_view) {}

// Archive entries with the modes an archiver on macOS records.
ForgedEntry file(std::string name, std::string data = "x", std::uint32_t mode = 0100644) {
  return ForgedEntry{.name = std::move(name), .data = std::move(data), .externalAttributes = unixAttributes(mode)};
}
ForgedEntry program(std::string name) { return file(std::move(name), "#!/bin/sh\n", 0100755); }
ForgedEntry link(std::string name, std::string target) {
  return file(std::move(name), std::move(target), 0120755);
}

const std::vector<ForgedEntry> goodBundle = {
    file("Virelune.app/Contents/Info.plist", "<plist/>"),
    program("Virelune.app/Contents/MacOS/Virelune"),
    file("Virelune.app/Contents/Resources/icon.icns"),
};

std::vector<ForgedEntry> with(std::vector<ForgedEntry> entries, const std::vector<ForgedEntry>& more) {
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

const std::string goodSetup = forgeZip(goodBundle);
const std::string goodAudio = forgeZip({file("Audio/theme.ogg", "ogg"), file("Audio/SE/click.ogg", "ogg")});
const std::string goodManifest =
    "# Virelune\n"
    "setup_mac|1.0|@/setup.zip\n"
    "audio|1.0|@/audio.zip\n"
    "game|1|@/Game.rgssad\n";

using Routes = std::vector<std::pair<std::string, Reply>>;

Routes goodRoutes(Routes changed = {}) {
  Routes routes = {{"/setup.zip", reply(200, goodSetup)},
                   {"/audio.zip", reply(200, goodAudio)},
                   {"/Game.rgssad", reply(200, "data")}};
  for (auto& [path, answer] : changed) {
    bool replaced = false;
    for (auto& route : routes) {
      if (route.first == path) {
        route.second = answer;
        replaced = true;
      }
    }
    if (!replaced) routes.emplace_back(path, answer);
  }
  return routes;
}

struct FeedCase {
  std::string name;
  std::string manifest;  // "@" stands for the server's "https://127.0.0.1:<port>"
  Routes routes;
  std::string verdicts;  // "<item> <verdict>" for each item, ", " between
  std::vector<std::string> findings;  // "<item>[ line N] <VERDICT> <message>", in report order
  std::string bundle = "";
  bool shadow = false;
};

class FeedCheckTest : public testing::UpdaterTest {
 protected:
  std::string withBase(const std::string& text) const { return at(text, server_.url("")); }

  FeedReport check(const FeedCase& c) {
    server_.route("/manifest.txt", reply(200, withBase(c.manifest)));
    for (const auto& [path, answer] : c.routes) server_.route(path, answer);
    const std::string work = dir_ / "work";
    EXPECT_TRUE(makeDirs(work, 0700));
    FeedReport report = checkFeed(server_.url("/manifest.txt"), work, {discardProgress, nullptr});
    // Each component's files go once it has been checked.
    EXPECT_EQ(testing::listTree(work), "");
    return report;
  }

  static std::string verdicts(const FeedReport& report) {
    std::string out = "manifest " + std::string(verdictName(report.manifest.verdict()));
    for (const ComponentCheck& check : report.components) {
      out += ", " + check.item.name + " " + std::string(verdictName(check.item.verdict()));
    }
    return out;
  }

  static std::vector<std::string> findings(const FeedReport& report) {
    std::vector<std::string> out;
    const auto add = [&](const CheckedItem& item) {
      for (const Finding& f : item.findings) {
        std::string line = item.name;
        if (f.line != 0) line += " line " + std::to_string(f.line);
        out.push_back(line + " " + std::string(verdictName(f.verdict)) + " " + f.message);
      }
    };
    add(report.manifest);
    for (const ComponentCheck& check : report.components) add(check.item);
    return out;
  }
};

TEST_F(FeedCheckTest, GoodFeedIsOkThroughout) {
  const FeedReport report = check({"good", goodManifest, goodRoutes(), "", {}});
  EXPECT_EQ(verdicts(report), "manifest OK, setup OK, audio OK, game OK");
  EXPECT_EQ(findings(report), std::vector<std::string>{});
  EXPECT_EQ(report.verdict(), Verdict::ok);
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
  EXPECT_EQ(report.components[2].item.size, 4);
  EXPECT_EQ(report.components[2].line, 4u);
  EXPECT_EQ(report.manifest.size, static_cast<std::int64_t>(withBase(goodManifest).size()));
}

TEST_F(FeedCheckTest, BadFeeds) {
  const std::string longLine = "audio|1|@/" + std::string(maxLineBytes, 'a');
  const FeedCase cases[] = {
      {"manifest answered 404", "", {{"/manifest.txt", reply(404, "gone")}}, "manifest FAIL",
       {"manifest FAIL manifest request failed: 404 Not Found"}},
      {"manifest line too long", "game|1|@/Game.rgssad\n" + longLine + "\n", goodRoutes(), "manifest FAIL",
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
      {"no setup entry at all", "setup_win|1|@/win.zip\naudio|1.0|@/audio.zip\ngame|1|@/Game.rgssad\n",
       goodRoutes(), "manifest OK, setup FAIL, audio OK, game OK",
       {"manifest line 1 OK setup_win is for Windows; the macOS launcher does not read it",
        "setup FAIL no setup entry: a first installation cannot get the game"}},
      {"a macOS setup URL without a version hides the generic pair",
       "setup_mac||@/setup.zip\nsetup|1.0|@/setup.zip\naudio|1.0|@/audio.zip\ngame|1|@/Game.rgssad\n",
       goodRoutes(), "manifest OK, setup FAIL, audio OK, game OK",
       {"manifest line 2 OK the setup_mac entry is used; this setup entry is not read",
        "setup FAIL the setup_mac entry of line 1 has a URL but no version, so the launcher never installs it: "
        "a first installation cannot get the game"}},
      {"a setup offered without audio or game", "setup|1.0|@/setup.zip\naudio|1.0|\n", goodRoutes(),
       "manifest OK, setup OK, audio WARN, game WARN",
       {"audio WARN not offered: a setup update installs a bundle without its audio folder, and a run installs "
        "only what is offered",
        "game WARN not offered: a setup update installs a bundle without its data archive, and a run installs "
        "only what is offered"},
       "Virelune.app"},
      {"the bundle only in a __MACOSX shadow", goodManifest,
       goodRoutes({{"/setup.zip", reply(200, forgeZip({file("__MACOSX/Virelune.app/Contents/._Info.plist"),
                                                       file("Virelune/readme.txt")}))}}),
       "manifest OK, setup FAIL, audio OK, game OK", {"setup FAIL setup archive missing Virelune.app"}, "", true},
      {"a __MACOSX shadow beside the bundle is passed over", goodManifest,
       goodRoutes({{"/setup.zip",
                    reply(200, forgeZip(with({file("__MACOSX/Virelune.app/Contents/._Info.plist")}, goodBundle)))}}),
       "manifest OK, setup OK, audio OK, game OK", {}, "Virelune.app", true},
      {"the bundle nested in a folder", goodManifest,
       goodRoutes({{"/setup.zip", reply(200, forgeZip({file("Dist/Virelune.app/Contents/Info.plist"),
                                                       program("Dist/Virelune.app/Contents/MacOS/Virelune")}))}}),
       "manifest OK, setup OK, audio OK, game OK", {}, "Dist/Virelune.app"},
      {"an entry name holding ..", goodManifest,
       goodRoutes({{"/setup.zip", reply(200, forgeZip(with(goodBundle, {file("../evil")})))}}),
       "manifest OK, setup FAIL, audio OK, game OK", {"setup FAIL zip contains invalid path: ../evil"}},
      {"a bundle without a program or Info.plist", goodManifest,
       goodRoutes({{"/setup.zip",
                    reply(200, forgeZip({file("Virelune.app/Contents/Resources/a"),
                                         file("Virelune.app/Contents/MacOS/Helpers/tool")}))}}),
       "manifest OK, setup FAIL, audio OK, game OK",
       {"setup FAIL the bundle's Contents/MacOS holds no file: the game has no program to start",
        "setup WARN the bundle has no Contents/Info.plist"},
       "Virelune.app"},
      {"link entries and executables out of place", goodManifest,
       goodRoutes({{"/setup.zip",
                    reply(200, forgeZip(with(goodBundle,
                                             {link("Virelune.app/Contents/Frameworks/A.framework/Current", "A"),
                                              program("Virelune.app/Contents/MacOS/Helpers/crashpad"),
                                              program("Virelune.app/Contents/Resources/run.sh"),
                                              program("Tools/outside-the-bundle")})))}}),
       "manifest OK, setup WARN, audio OK, game OK",
       {"setup WARN link entries, which the launcher writes as text files holding the link's target: "
        "Contents/Frameworks/A.framework/Current",
        "setup WARN executables outside the top of Contents/MacOS, which the launcher leaves not executable: "
        "Contents/MacOS/Helpers/crashpad, Contents/Resources/run.sh"},
       "Virelune.app"},
      {"audio files outside Audio/", goodManifest,
       goodRoutes({{"/audio.zip", reply(200, forgeZip({file("Audio/a.ogg"), file("readme.txt"),
                                                       file("Game.rgssad"), file("Sound/b.ogg")}))}}),
       "manifest OK, setup OK, audio WARN, game OK",
       {"audio WARN files outside Audio/, which land in the game root: Game.rgssad, Sound/b.ogg, readme.txt"},
       "Virelune.app"},
      {"an audio archive with nothing for Audio/", goodManifest,
       goodRoutes({{"/audio.zip", reply(200, forgeZip({file("audio/a.ogg")}))}}),
       "manifest OK, setup OK, audio WARN, game OK",
       {"audio WARN files outside Audio/, which land in the game root: audio/a.ogg",
        "audio WARN nothing lands in Audio/: after the update the game has no audio folder (the old one is in the "
        "backup)"},
       "Virelune.app"},
      {"a component answering 404", goodManifest, goodRoutes({{"/audio.zip", reply(404, "no")}}),
       "manifest OK, setup OK, audio FAIL, game OK", {"audio FAIL download failed: 404 Not Found"},
       "Virelune.app"},
      {"an http:// URL", "setup|1|@/setup.zip\naudio|1.0|@/audio.zip\ngame|1|http://127.0.0.1:1/Game.rgssad\n",
       goodRoutes(), "manifest OK, setup OK, audio OK, game FAIL",
       {"game FAIL an http:// URL: the launcher fetches https only",
        "game FAIL Get \"http://127.0.0.1:1/Game.rgssad\": unsupported protocol scheme \"http\": only https is "
        "allowed"},
       "Virelune.app"},
      {"a download that is no ZIP archive", goodManifest,
       goodRoutes({{"/setup.zip", reply(200, "<html>not found</html>")}}),
       "manifest OK, setup FAIL, audio OK, game OK", {"setup FAIL zip: not a valid zip file"}},
      {"a server that stops mid-body", goodManifest,
       goodRoutes({{"/Game.rgssad", testing::replyShort(1000, "half")}}),
       "manifest OK, setup OK, audio OK, game FAIL", {"game FAIL unexpected EOF"}, "Virelune.app"},
      {"an empty data archive", goodManifest, goodRoutes({{"/Game.rgssad", reply(200, "")}}),
       "manifest OK, setup OK, audio OK, game FAIL", {"game FAIL the data archive is empty"}, "Virelune.app"},
      {"an archive marked gzip is decoded as the launcher decodes it", goodManifest,
       goodRoutes({{"/audio.zip", testing::replyGzip(goodAudio)}}), "manifest OK, setup OK, audio OK, game OK", {},
       "Virelune.app"},
      {"a body marked with another encoding", goodManifest,
       goodRoutes({{"/Game.rgssad", reply(200, "data", {{"Content-Encoding", "br"}})},
                   {"/audio.zip", reply(200, testing::gzipCompress(goodAudio), {{"Content-Encoding", "x-gzip"}})}}),
       "manifest OK, setup OK, audio FAIL, game WARN",
       {"audio WARN answered with Content-Encoding \"x-gzip\": the launcher saves such a body as sent, without "
        "decoding it",
        "audio FAIL zip: not a valid zip file",
        "game WARN answered with Content-Encoding \"br\": the launcher saves such a body as sent, without decoding "
        "it"},
       "Virelune.app"},
  };
  for (const FeedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const FeedReport report = check(c);
    EXPECT_EQ(verdicts(report), c.verdicts);
    EXPECT_EQ(findings(report), c.findings);
    if (report.components.empty()) continue;
    EXPECT_EQ(report.components[0].bundle, c.bundle);
    EXPECT_EQ(report.components[0].shadowSkipped, c.shadow);
  }
}

// Raised by the progress sink below once the audio check starts, the way a
// signal handler raises the flag of a Ctrl-C.
CancelFlag stopAtAudio{false};

void raiseAtAudio(std::string_view text) {
  if (text.starts_with("Checking audio")) stopAtAudio = true;
}

// Once the flag is up nothing more is fetched: the download under way fails
// as interrupted, later components are marked as not checked, and the report
// is a failure even where every item checked so far passed.
TEST_F(FeedCheckTest, StopsWhenTheFlagIsRaised) {
  server_.route("/manifest.txt", reply(200, withBase(goodManifest)));
  for (const auto& [path, answer] : goodRoutes()) server_.route(path, answer);
  stopAtAudio = false;
  const std::string work = dir_ / "work";
  ASSERT_TRUE(makeDirs(work, 0700));
  const FeedReport report = checkFeed(server_.url("/manifest.txt"), work, {raiseAtAudio, &stopAtAudio});
  EXPECT_TRUE(report.interrupted);
  EXPECT_EQ(report.verdict(), Verdict::fail);
  EXPECT_EQ(verdicts(report), "manifest OK, setup OK, audio FAIL, game FAIL");
  EXPECT_EQ(findings(report), (std::vector<std::string>{
                                  "audio FAIL Get \"" + server_.url("/audio.zip") + "\": interrupted",
                                  "game FAIL not checked: the check was interrupted",
                              }));
  EXPECT_EQ(server_.requestCount("/audio.zip"), 0);
  EXPECT_EQ(server_.requestCount("/Game.rgssad"), 0);
  EXPECT_EQ(testing::listTree(work), "");
}

}  // namespace
}  // namespace virelune
