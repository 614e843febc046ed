#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/update_run.h"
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
    m.setupPin = "generic pin";
    m.setupPinWin = "windows pin";
    m.setupPinMac = "mac pin";
    const SetupChoice chosen = pickSetup(m);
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
  SetupChoice chosen = pickSetup(m);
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

}  // namespace
}  // namespace virelune
