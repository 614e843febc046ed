#include "launcher/run_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace virelune {
namespace {

// Whole strings: g++ 12 at -O3 mistakes assigning a literal to a field for
// an overlapping copy (-Wrestrict).
using namespace std::string_literals;

const std::string pinA = "sha256:" + std::string(64, 'a');
const std::string pinB = "sha256:" + std::string(64, 'b');

// A plan as one line a step, "<entry type> <version>", with " patch from
// <version>" for a step through a patch, then the record it writes; or the
// error that ends the run.
std::string describe(const Result<RunPlan>& plan) {
  if (!plan) return "error: " + plan.error().message;
  std::string out;
  for (const RunStep& step : plan->steps) {
    out += std::string(step.item.entryType) + " " + step.item.version;
    if (step.patch) out += " patch from " + step.patch->from;
    if (step.repair) out += " repair";
    if (step.backupVersion) out += " backup" + (step.backupVersion->empty() ? "" : " " + *step.backupVersion);
    out += "\n";
  }
  const versions& v = plan->record;
  return out + "record " + v.setup + "|" + v.audio + "|" + v.game;
}

struct Case {
  std::string name;
  std::string manifestText;
  versions record;
  bool bundlePresent;
  bool signedFeed;
  std::string want;
  // The damaged installed copies: "s" setup, "a" audio, "g" game.
  std::string damaged = {};
};

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<manifest> m = parseManifest(c.manifestText);
    ASSERT_TRUE(m) << m.error().message;
    InstalledState installed{c.bundlePresent, {}};
    for (std::size_t i = 0; i < installed.damaged.size(); ++i)
      installed.damaged[i] = c.damaged.find("sag"[i]) != std::string::npos;
    EXPECT_EQ(describe(planRun(*m, c.record, installed, c.signedFeed)), c.want);
  }
}

const std::string allThree =
    "setup_mac|2|https://h/setup.zip\n"
    "audio|2|https://h/audio.zip\n"
    "game|2|https://h/Game.rgssad\n";

TEST(PlanRun, WhatIsDueAndWhatTheRecordBecomes) {
  runCases({
      {"first install: everything, in order", allThree, {}, false, false, "setup_mac 2\naudio 2\ngame 2\nrecord 2|2|2"},
      {"all current: nothing, the record written again as it was",
       allThree,
       {"2"s, "2"s, "2"s},
       true,
       false,
       "record 2|2|2"},
      {"nothing to do and no bundle: still no error here", allThree, {"2"s, "2"s, "2"s}, false, false, "record 2|2|2"},
      {"an upgrade of the audio alone", allThree, {"2"s, "1"s, "2"s}, true, false, "audio 2\nrecord 2|2|2"},
      {"an upgrade of the data archive alone", allThree, {"2"s, "2"s, "1"s}, true, false, "game 2\nrecord 2|2|2"},
      // The new bundle holds only what its archive carries, so audio and game
      // follow a setup update even when recorded as current.
      {"an upgrade of setup forces audio and game",
       allThree,
       {"1"s, "2"s, "2"s},
       true,
       false,
       "setup_mac 2\naudio 2 backup 2\ngame 2 backup 2\nrecord 2|2|2"},
      {"setup forces only what is offered; the record forgets the rest",
       "setup|2|https://h/setup.zip\naudio|2|\ngame|2|https://h/Game.rgssad\n",
       {"1"s, "2"s, "2"s},
       true,
       false,
       "setup 2\ngame 2 backup 2\nrecord 2||2"},
      {"versions differing only in white space are current",
       allThree,
       {" 2 "s, "2\t"s, "2"s},
       true,
       false,
       "record  2 |2\t|2"},
      {"a version with no URL is never acted on nor recorded",
       "audio|3|\ngame|3|https://h/Game.rgssad\n",
       {"1"s, "1"s, "1"s},
       true,
       false,
       "game 3\nrecord 1|1|3"},
      {"a blank manifest version is never installed",
       "audio| |https://h/audio.zip\n",
       {""s, "1"s, ""s},
       true,
       false,
       "record |1|"},
      {"the generic setup pair when the mac URL is blank",
       "setup|3|https://h/generic.zip\nsetup_mac|4| \n",
       {"1"s, ""s, ""s},
       true,
       false,
       "setup 3\nrecord 3||"},
  });
}

TEST(PlanRun, AudioAndGameNeedABundle) {
  const std::string noBundle = "game app not installed yet; setup update required";
  runCases({
      {"audio due without a bundle or a setup update",
       allThree,
       {"2"s, "1"s, "2"s},
       false,
       false,
       "error: " + noBundle},
      {"game due without a bundle, no setup offered",
       "game|2|https://h/Game.rgssad\n",
       {},
       false,
       false,
       "error: " + noBundle},
      {"a setup update brings the bundle",
       allThree,
       {"1"s, "1"s, "1"s},
       false,
       false,
       "setup_mac 2\naudio 2\ngame 2\nrecord 2|2|2"},
      {"setup alone needs no bundle", "setup_mac|2|https://h/setup.zip\n", {}, false, false, "setup_mac 2\nrecord 2||"},
  });
}

TEST(PlanRun, ASignedFeedPinsEveryDownloadOfTheRun) {
  const std::string pinned = "setup_mac|2|https://h/setup.zip|" + pinA + "\naudio|2|https://h/audio.zip|" + pinA +
                             "\ngame|2|https://h/Game.rgssad|" + pinA + "\n";
  const std::string audioUnpinned = "setup_mac|2|https://h/setup.zip|" + pinA +
                                    "\naudio|2|https://h/audio.zip\ngame|2|https://h/Game.rgssad|" + pinA + "\n";
  runCases({
      {"all pinned", pinned, {}, false, true, "setup_mac 2\naudio 2\ngame 2\nrecord 2|2|2"},
      // Found before the setup update, not after it: the run would otherwise
      // leave a new bundle without its audio for good.
      {"a missing pin after the setup ends the run before it",
       audioUnpinned,
       {},
       false,
       true,
       "error: audio: no sha256 pin in the signed manifest"},
      {"the same feed unsigned", audioUnpinned, {}, false, false, "setup_mac 2\naudio 2\ngame 2\nrecord 2|2|2"},
      {"a component not due needs no pin", audioUnpinned, {"2"s, "2"s, "1"s}, true, true, "game 2\nrecord 2|2|2"},
      {"the setup's own pin is named by its entry type",
       "setup|2|https://h/setup.zip\n",
       {},
       false,
       true,
       "error: setup: no sha256 pin in the signed manifest"},
      // What cannot be installed is not asked for a pin: the missing bundle
      // is the run's error.
      {"without a bundle the bundle is the error, not the pin",
       "audio|2|https://h/audio.zip\n",
       {},
       false,
       true,
       "error: game app not installed yet; setup update required"},
      // A length meant and got wrong is no bound: in a signed feed the line
      // counts as unpinned; an unsigned feed takes it as absent.
      {"a malformed size in a signed feed",
       "game|2|https://h/Game.rgssad|" + pinA + "|size:12x\n",
       {},
       true,
       true,
       "error: game: a malformed size in the signed manifest"},
      {"a malformed size in an unsigned feed",
       "game|2|https://h/Game.rgssad|" + pinA + "|size:-1\n",
       {},
       true,
       false,
       "game 2\nrecord ||2"},
      {"a well-formed size in a signed feed",
       "game|2|https://h/Game.rgssad|" + pinA + "|size:12\n",
       {},
       true,
       true,
       "game 2\nrecord ||2"},
      {"a malformed pin is no pin",
       "game|2|https://h/Game.rgssad|sha256:abc\n",
       {},
       true,
       true,
       "error: game: no sha256 pin in the signed manifest"},
  });
}

TEST(PlanRun, TheDataArchiveThroughAPatch) {
  const std::string patched = allThree + "game_patch|2|https://h/1-2.patch|from:1|" + pinB + "\n";
  const std::string unpinnedPatch = allThree + "game_patch|2|https://h/1-2.patch|from:1\n";
  const std::string signedPatched = "setup_mac|2|https://h/setup.zip|" + pinA + "\naudio|2|https://h/audio.zip|" +
                                    pinA + "\ngame|2|https://h/Game.rgssad|" + pinA +
                                    "\ngame_patch|2|https://h/1-2.patch|from:1|" + pinB + "\n";
  runCases({
      {"the patch from the recorded version",
       patched,
       {"2"s, "2"s, "1"s},
       true,
       false,
       "game 2 patch from 1\nrecord 2|2|2"},
      {"from a version the record trims to",
       patched,
       {"2"s, "2"s, " 1 "s},
       true,
       false,
       "game 2 patch from 1\nrecord 2|2|2"},
      {"no patch from another version", patched, {"2"s, "2"s, "0"s}, true, false, "game 2\nrecord 2|2|2"},
      {"no patch on a first install",
       patched,
       {},
       true,
       false,
       "setup_mac 2\naudio 2 backup\ngame 2 backup\nrecord 2|2|2"},
      // The new bundle holds no data archive, but the backup holds the
      // recorded one.
      {"after a setup update, the patch from the backup's version",
       patched,
       {"1"s, "2"s, "1"s},
       true,
       false,
       "setup_mac 2\naudio 2 backup 2\ngame 2 patch from 1 backup 1\nrecord 2|2|2"},
      {"no backup when no bundle stood",
       patched,
       {"1"s, "2"s, "1"s},
       false,
       false,
       "setup_mac 2\naudio 2\ngame 2\nrecord 2|2|2"},
      {"no patch to another version than the game line's",
       allThree + "game_patch|3|https://h/1-3.patch|from:1\n",
       {"2"s, "2"s, "1"s},
       true,
       false,
       "game 2\nrecord 2|2|2"},
      {"an unpinned patch in an unsigned feed",
       unpinnedPatch,
       {"2"s, "2"s, "1"s},
       true,
       false,
       "game 2 patch from 1\nrecord 2|2|2"},
      {"a signed feed takes a pinned patch",
       signedPatched,
       {"2"s, "2"s, "1"s},
       true,
       true,
       "game 2 patch from 1\nrecord 2|2|2"},
  });
  // Nor a patch whose size is malformed.
  runCases(
      {{"a signed feed passes over a patch with a malformed size",
        "game|2|https://h/Game.rgssad|" + pinA + "\ngame_patch|2|https://h/1-2.patch|from:1|" + pinB + "|size:big\n",
        {""s, ""s, "1"s},
        true,
        true,
        "game 2\nrecord ||2"}});
  // A signed feed never takes an unpinned patch: the whole archive instead.
  const std::string signedUnpinnedPatch =
      "game|2|https://h/Game.rgssad|" + pinA + "\ngame_patch|2|https://h/1-2.patch|from:1\n";
  runCases({{"a signed feed passes over an unpinned patch",
             signedUnpinnedPatch,
             {""s, ""s, "1"s},
             true,
             true,
             "game 2\nrecord ||2"}});
}

TEST(PlanRun, ADamagedCopyOfTheOfferedVersionIsRepaired) {
  const std::string signedThree = "setup_mac|2|https://h/setup.zip|" + pinA + "\naudio|2|https://h/audio.zip|" + pinA +
                                  "\ngame|2|https://h/Game.rgssad\n";
  const std::string patched = allThree + "game_patch|2|https://h/1-2.patch|from:2\n";
  runCases({
      {"each damaged copy, in the run's order",
       allThree,
       {"2"s, "2"s, "2"s},
       true,
       false,
       "setup_mac 2 repair\naudio 2 repair\ngame 2 repair\nrecord 2|2|2",
       "gsa"},
      {"a setup repair makes nothing else due",
       allThree,
       {"2"s, "2"s, "2"s},
       true,
       false,
       "setup_mac 2 repair\nrecord 2|2|2",
       "s"},
      {"an update replaces a damaged copy",
       allThree,
       {"1"s, "2"s, "2"s},
       true,
       false,
       "setup_mac 2\naudio 2 backup 2\ngame 2 backup 2\nrecord 2|2|2",
       "sa"},
      {"a repair never goes through a patch",
       patched,
       {"2"s, "2"s, "2"s},
       true,
       false,
       "game 2 repair\nrecord 2|2|2",
       "g"},
      {"nothing recorded, nothing to repair", allThree, {"2"s, ""s, "2"s}, true, false, "audio 2\nrecord 2|2|2", "a"},
      {"another version offered is an update", allThree, {"2"s, "1"s, "2"s}, true, false, "audio 2\nrecord 2|2|2", "a"},
      {"no URL, no repair",
       "setup_mac|2|\naudio|2|https://h/audio.zip\n",
       {"2"s, "2"s, ""s},
       true,
       false,
       "record 2|2|",
       "s"},
      {"no bundle, no repair inside it", allThree, {"2"s, "2"s, "2"s}, false, false, "record 2|2|2", "a"},
      {"a repair is pinned like an update",
       signedThree,
       {"2"s, "2"s, "2"s},
       true,
       true,
       "error: game: no sha256 pin in the signed manifest",
       "g"},
      {"a signed repair with its pin",
       signedThree,
       {"2"s, "2"s, "2"s},
       true,
       true,
       "audio 2 repair\nrecord 2|2|2",
       "a"},
  });
}

}  // namespace
}  // namespace virelune
