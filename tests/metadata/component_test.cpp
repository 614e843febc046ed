#include "metadata/component.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/printable.h"

namespace virelune {
namespace {

using testing::printable;
// Whole strings, moved in: g++ 12 at -O3 mistakes assigning a literal to a
// field for an overlapping copy (-Wrestrict).
using namespace std::string_literals;

TEST(PickSetup, MacPairWheneverItsURLIsNotBlank) {
  struct Case {
    std::string macURL;
    std::string macVersion;
    bool macChosen;
  };
  const std::vector<Case> cases = {
      {"https://h/mac.zip", "3", true},
      // Blank version: the mac pair still wins; no fall back to the generic one.
      {"https://h/mac.zip", "", true},
      {"https://h/mac.zip", " ", true},
      // Taken as it stands, white space and all.
      {" \thttps://h/mac.zip\r\n", " 3 ", true},
      {"", "3", false},
      {" ", "3", false},
      {"\t\n\v\f\r ", "3", false},
      // White space beyond ASCII: U+0085, U+00A0, U+2003, U+3000.
      {"\xC2\x85\xC2\xA0\xE2\x80\x83\xE3\x80\x80", "3", false},
      // A byte-order mark is not white space.
      {"\xEF\xBB\xBF", "3", true},
      {"x", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.macURL) + " | " + printable(c.macVersion));
    manifest m;
    m.setupVersion = "1"s;
    m.setupURL = "https://h/generic.zip"s;
    m.setupVersionWin = "2"s;
    m.setupURLWin = "https://h/win.zip"s;
    m.setupVersionMac = c.macVersion;
    m.setupURLMac = c.macURL;
    // The pin comes with its pair.
    m.pieces["setup"s].pin = "generic pin"s;
    m.pieces["setup_win"s].pin = "windows pin"s;
    m.pieces["setup_mac"s].pin = "mac pin"s;
    const component chosen = pickSetup(m);
    if (c.macChosen) {
      EXPECT_EQ(chosen.url, c.macURL);
      EXPECT_EQ(chosen.version, c.macVersion);
      EXPECT_EQ(chosen.entryType, "setup_mac");
      EXPECT_EQ(chosen.pin, "mac pin");
    } else {
      EXPECT_EQ(chosen.url, "https://h/generic.zip");
      EXPECT_EQ(chosen.version, "1");
      EXPECT_EQ(chosen.entryType, "setup");
      EXPECT_EQ(chosen.pin, "generic pin");
    }
  }
}

TEST(PickSetup, WindowsPairIsNeverUsed) {
  manifest m;
  m.setupVersionWin = "2"s;
  m.setupURLWin = "https://h/win.zip"s;
  component chosen = pickSetup(m);
  EXPECT_EQ(chosen.url, "");
  EXPECT_EQ(chosen.version, "");

  // The generic pair is taken as it stands too, even when blank or padded.
  m.setupVersion = " 1 "s;
  m.setupURL = "  "s;
  m.setupURLMac = "\t"s;
  m.setupVersionMac = "9"s;
  chosen = pickSetup(m);
  EXPECT_EQ(chosen.url, "  ");
  EXPECT_EQ(chosen.version, " 1 ");
}

// The list the run and the feed check walk: setup, audio, game, each with
// its own pair's version, URL and pin, and the record's field for it.
TEST(ComponentsOf, OneValueForEachComponentInTheOrderTheyAreInstalled) {
  manifest m;
  m.setupVersionMac = "1"s;
  m.setupURLMac = "https://h/mac.zip"s;
  m.audioVersion = "2"s;
  m.audioURL = "https://h/audio.zip"s;
  m.gameVersion = "3"s;
  m.gameURL = "https://h/Game.rgssad"s;
  m.pieces["setup_mac"s].pin = "s"s;
  m.pieces["game"s].pin = "g"s;
  versions record{"r1"s, "r2"s, "r3"s};
  struct Want {
    ComponentKind kind;
    const char* name;
    const char* entryType;
    const char* version;
    const char* url;
    const char* pin;
    const char* recorded;
  };
  const Want wants[] = {
      {ComponentKind::setup, "setup", "setup_mac", "1", "https://h/mac.zip", "s", "r1"},
      {ComponentKind::audio, "audio", "audio", "2", "https://h/audio.zip", "", "r2"},
      {ComponentKind::game, "game", "game", "3", "https://h/Game.rgssad", "g", "r3"},
  };
  auto components = componentsOf(m);
  for (std::size_t i = 0; i < components.size(); ++i) {
    SCOPED_TRACE(wants[i].name);
    const component& c = components[i];
    EXPECT_EQ(c.kind, wants[i].kind);
    EXPECT_EQ(c.name, wants[i].name);
    EXPECT_EQ(c.entryType, wants[i].entryType);
    EXPECT_EQ(c.version, wants[i].version);
    EXPECT_EQ(c.url, wants[i].url);
    EXPECT_EQ(c.pin, wants[i].pin);
    EXPECT_EQ(recordedVersion(record, c.kind), wants[i].recorded);
    const Result<void> pinned = requirePin(c);
    EXPECT_EQ(pinned ? "" : pinned.error().message,
              *wants[i].pin != '\0' ? "" : std::string(wants[i].entryType) + ": no sha256 pin in the signed manifest");
  }
  // Due when the version differs and there is a URL to fetch it from.
  EXPECT_TRUE(isDue(components[1], "1"));
  EXPECT_FALSE(isDue(components[1], " 2 "));
  components[1].url.clear();
  EXPECT_FALSE(isDue(components[1], "1"));
}

TEST(ComponentsOf, TheIndexPinIsTheFirstWellFormedIndexPiece) {
  const std::string a(64, 'a');
  const std::string b(64, 'B');
  const struct {
    std::string line;
    std::string indexPin;
  } cases[] = {
      {"audio|2|https://h/a.zip|sha256:" + a + "|size:5|index:" + b, std::string(64, 'b')},
      {"audio|2|https://h/a.zip| index:" + a + " |index:" + b, a},
      {"audio|2|https://h/a.zip|index: " + a + "|index:" + b, std::string(64, 'b')},
      {"audio|2|https://h/a.zip|index:" + a.substr(1) + "|index:" + b, std::string(64, 'b')},
      {"audio|2|https://h/a.zip|INDEX:" + a, ""},
      {"audio|2|https://h/a.zip|sha256:" + a, ""},
  };
  for (const auto& c : cases) {
    const Result<manifest> m = parseManifest(c.line + "\n");
    ASSERT_TRUE(m) << c.line;
    EXPECT_EQ(componentsOf(*m)[1].indexPin, c.indexPin) << c.line;
  }
}

}  // namespace
}  // namespace virelune
