#include "updaters/setup_update.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/install_layout.h"
#include "support/file_tree.h"
#include "support/updater_fixture.h"

namespace virelune {
namespace {

using testing::listTree;
using testing::makeTree;
using testing::plus;
using testing::Reply;
using testing::reply;
using testing::TempDir;
using testing::ZipItem;

// A support root with a bundle installed by an earlier setup update: its game
// root holds audio and a data archive, its own backup folder a data-archive
// backup, and the support root's backup folder the bundle before that.
const std::vector<std::string> installed = {
    "Backup/Virelune.app/Contents/Info.plist=v0",
    "Backup/stray=s",
    "Virelune.app/Contents/Info.plist=v1",
    "Virelune.app/Contents/MacOS/virelune=v1 exe",
    "Virelune.app/Contents/Game/Audio/a.ogg=a1",
    "Virelune.app/Contents/Game/Game.rgssad=g1",
    "Virelune.app/Contents/Backup/Game.rgssad.bak=g0",
    "versions.txt=v",
};

std::string installedBundle(const std::string& at) {
  return at + "/ 755\n" +                                        //
         at + "/Contents/ 755\n" +                               //
         at + "/Contents/Backup/ 755\n" +                        //
         at + "/Contents/Backup/Game.rgssad.bak 644 \"g0\"\n" +  //
         at + "/Contents/Game/ 755\n" +                          //
         at + "/Contents/Game/Audio/ 755\n" +                    //
         at + "/Contents/Game/Audio/a.ogg 644 \"a1\"\n" +        //
         at + "/Contents/Game/Game.rgssad 644 \"g1\"\n" +        //
         at + "/Contents/Info.plist 644 \"v1\"\n" +              //
         at + "/Contents/MacOS/ 755\n" +                         //
         at + "/Contents/MacOS/virelune 644 \"v1 exe\"\n";
}

// Expected wherever the update stops before it resets the backup folder. The "stray" file lies
// beside the bundle so that a success, whose listing lacks it, proves the whole folder was emptied
// and not just the bundle in it replaced.
const std::string previousBackup =
    "Backup/ 755\n"
    "Backup/Virelune.app/ 755\n"
    "Backup/Virelune.app/Contents/ 755\n"
    "Backup/Virelune.app/Contents/Info.plist 644 \"v0\"\n"
    "Backup/stray 644 \"s\"\n";

// Sorts after everything else these tests create in the root, so it closes each expected listing
// whose starting tree had the file. Its text stays "v" whether the update succeeds or fails.
const std::string versionsFile = "versions.txt 644 \"v\"\n";

// The setup archive: the bundle at the top, with programs directly in
// "MacOS" and in a subfolder of it, beside a file that is not part of it.
const std::vector<ZipItem> setupArchive = {
    {"README.txt", "readme"},
    {"Virelune.app/", ""},
    {"Virelune.app/Contents/Info.plist", "v2"},
    {"Virelune.app/Contents/MacOS/virelune", "v2 exe"},
    {"Virelune.app/Contents/MacOS/crashpad", "helper", false},
    {"Virelune.app/Contents/MacOS/lib/helper.dylib", "lib"},
    {"Virelune.app/Contents/Resources/icon.icns", "icon"},
};

// The archive's bundle as extraction leaves it (every file 644), or once
// installed: the files directly in "MacOS" 755 and an empty game root added.
std::string newBundle(const std::string& at, bool installedThere) {
  const std::string program = installedThere ? " 755 " : " 644 ";
  return at + "/ 755\n" +                                              //
         at + "/Contents/ 755\n" +                                     //
         (installedThere ? at + "/Contents/Game/ 755\n" : "") +        //
         at + "/Contents/Info.plist 644 \"v2\"\n" +                    //
         at + "/Contents/MacOS/ 755\n" +                               //
         at + "/Contents/MacOS/crashpad" + program + "\"helper\"\n" +  //
         at + "/Contents/MacOS/lib/ 755\n" +                           //
         at + "/Contents/MacOS/lib/helper.dylib 644 \"lib\"\n" +       //
         at + "/Contents/MacOS/virelune" + program + "\"v2 exe\"\n" +  //
         at + "/Contents/Resources/ 755\n" +                           //
         at + "/Contents/Resources/icon.icns 644 \"icon\"\n";
}

// The scratch folder after a full extraction whose bundle has not been moved out yet. It is
// expected when resetting the backup folder or renaming the new bundle fails, so both failures
// leave the extracted files behind, still without program modes or a game root.
const std::string extractedArchive =
    "_setup_unpack/ 755\n"
    "_setup_unpack/README.txt 644 \"readme\"\n" +
    newBundle("_setup_unpack/Virelune.app", false);

using SetupUpdateTest = testing::UpdaterTest;

// Each outcome of the update against what the support root holds afterwards:
// the installed bundle, the backup folder, the scratch folder and the
// downloaded archive.
TEST_F(SetupUpdateTest, SupportRootAfterEachOutcome) {
  std::vector<std::string> installedOnly;  // without the support root's backup folder
  for (const std::string& entry : installed) {
    if (!entry.starts_with("Backup/")) installedOnly.push_back(entry);
  }
  struct Case {
    std::string name;
    std::vector<std::string> before;
    Reply answer;
    std::string error;  // empty: success; "@" stands for the support root
    std::string after;
  };
  const std::vector<Case> cases = {
      {"success, a bundle was installed: it is the only backup",
       plus(installed, {"_setup_unpack/leftover=x", "setup.tmp.zip=stale"}), reply(200, zipBytes(setupArchive)), "",
       "Backup/ 755\n" + installedBundle("Backup/Virelune.app") + newBundle("Virelune.app", true) + versionsFile},
      {"success, first installation",
       {"versions.txt=v"},
       reply(200, zipBytes(setupArchive)),
       "",
       "Backup/ 755\n" + newBundle("Virelune.app", true) + versionsFile},
      {"success, files where the backup and scratch folders go",
       {"Backup=file", "_setup_unpack=file", "versions.txt=v"},
       reply(200, zipBytes(setupArchive)),
       "",
       "Backup/ 755\n" + newBundle("Virelune.app", true) + versionsFile},
      {"success, the bundle nested in a folder, with a game root and no MacOS folder",
       {},
       reply(200, zipBytes({{"payload/notes", "x"},
                            {"payload/Virelune.app/Contents/Info.plist", "n"},
                            {"payload/Virelune.app/Contents/Game/Audio/a.ogg", "bundled"}})),
       "",
       "Backup/ 755\n"
       "Virelune.app/ 755\n"
       "Virelune.app/Contents/ 755\n"
       "Virelune.app/Contents/Game/ 755\n"
       "Virelune.app/Contents/Game/Audio/ 755\n"
       "Virelune.app/Contents/Game/Audio/a.ogg 644 \"bundled\"\n"
       "Virelune.app/Contents/Info.plist 644 \"n\"\n"},
      // Laid out the way macOS's own compression writes it: every entry's
      // AppleDouble file under "__MACOSX", which sorts after the bundle.
      {"success, an archive made on macOS installs the real bundle",
       {},
       reply(200, zipBytes({{"Virelune.app/", ""},
                            {"Virelune.app/Contents/", ""},
                            {"Virelune.app/Contents/Info.plist", "v2"},
                            {"__MACOSX/", ""},
                            {"__MACOSX/Virelune.app/", ""},
                            {"__MACOSX/Virelune.app/Contents/", ""},
                            {"__MACOSX/Virelune.app/Contents/._Info.plist", "AD"},
                            {"Virelune.app/Contents/MacOS/", ""},
                            {"Virelune.app/Contents/MacOS/virelune", "v2 exe"},
                            {"__MACOSX/Virelune.app/Contents/MacOS/", ""},
                            {"__MACOSX/Virelune.app/Contents/MacOS/._virelune", "AD"},
                            {"__MACOSX/._Virelune.app", "AD"}})),
       "",
       "Backup/ 755\n"
       "Virelune.app/ 755\n"
       "Virelune.app/Contents/ 755\n"
       "Virelune.app/Contents/Game/ 755\n"
       "Virelune.app/Contents/Info.plist 644 \"v2\"\n"
       "Virelune.app/Contents/MacOS/ 755\n"
       "Virelune.app/Contents/MacOS/virelune 755 \"v2 exe\"\n"},
      {"download failed: nothing changes, an earlier download stays",
       plus(installed, {"_setup_unpack/leftover=x", "setup.tmp.zip=stale"}), reply(404, "no such archive"),
       "download failed: 404 Not Found",
       previousBackup + installedBundle("Virelune.app") +
           "_setup_unpack/ 755\n_setup_unpack/leftover 644 \"x\"\nsetup.tmp.zip 644 \"stale\"\n" + versionsFile},
      {"download cut short: what came stays", installed, testing::replyShort(1000, "partial"), "unexpected EOF",
       previousBackup + installedBundle("Virelune.app") + "setup.tmp.zip 644 \"partial\"\n" + versionsFile},
      {"the scratch folder cannot be reset", plus(installed, {"_setup_unpack->gone"}),
       reply(200, zipBytes(setupArchive)), "mkdir @/_setup_unpack: File exists",
       previousBackup + installedBundle("Virelune.app") + "_setup_unpack -> gone\n" + versionsFile},
      {"the download is no ZIP archive", plus(installed, {"_setup_unpack/leftover=x"}),
       reply(200, "<html>not an archive</html>"), "zip: not a valid zip file",
       previousBackup + installedBundle("Virelune.app") + "_setup_unpack/ 755\n" + versionsFile},
      {"an entry climbs out: the entries before it are written", installed,
       reply(200, zipBytes({{"Virelune.app/Contents/Info.plist", "v2"},
                            {"../escaped", "x"},
                            {"Virelune.app/Contents/MacOS/virelune", "v2 exe"}})),
       "zip contains invalid path: ../escaped",
       previousBackup + installedBundle("Virelune.app") +
           "_setup_unpack/ 755\n"
           "_setup_unpack/Virelune.app/ 755\n"
           "_setup_unpack/Virelune.app/Contents/ 755\n"
           "_setup_unpack/Virelune.app/Contents/Info.plist 644 \"v2\"\n" +
           versionsFile},
      {"no bundle in the archive", installed,
       reply(200, zipBytes({{"virelune.app/Contents/Info.plist", "v2"}, {"Virelune.app", "a file"}})),
       "setup archive missing Virelune.app",
       previousBackup + installedBundle("Virelune.app") +
           "_setup_unpack/ 755\n"
           "_setup_unpack/Virelune.app 644 \"a file\"\n"
           "_setup_unpack/virelune.app/ 755\n"
           "_setup_unpack/virelune.app/Contents/ 755\n"
           "_setup_unpack/virelune.app/Contents/Info.plist 644 \"v2\"\n" +
           versionsFile},
      {"the backup folder cannot be reset", plus(installedOnly, {"Backup->gone"}), reply(200, zipBytes(setupArchive)),
       "mkdir @/Backup: File exists",
       "Backup -> gone\n" + installedBundle("Virelune.app") + extractedArchive + versionsFile},
      // A dangling link holds the bundle's name: it counts as no bundle, so
      // nothing moves, and the new bundle cannot be renamed onto it.
      {"the new bundle cannot be put in place",
       {"Virelune.app->gone", "versions.txt=v"},
       reply(200, zipBytes(setupArchive)),
       "rename @/_setup_unpack/Virelune.app @/Virelune.app: Not a directory",
       "Backup/ 755\nVirelune.app -> gone\n" + extractedArchive + versionsFile},
      // A framework's links and a helper's program stay what they are; the
      // links lead inside the bundle, through one another.
      {"success, links and programs throughout the bundle",
       {},
       reply(200, zipBytes({{"Virelune.app/Contents/Info.plist", "v2"},
                            testing::programItem("Virelune.app/Contents/MacOS/virelune", "v2 exe"),
                            {"Virelune.app/Contents/Frameworks/F.framework/Versions/A/F", "lib"},
                            testing::linkItem("Virelune.app/Contents/Frameworks/F.framework/Versions/Current", "A"),
                            testing::linkItem("Virelune.app/Contents/Frameworks/F.framework/F", "Versions/Current/F"),
                            testing::programItem("Virelune.app/Contents/Resources/run.sh", "#!/bin/sh"),
                            testing::linkItem("Virelune.app/Contents/Resources/lib", "../Frameworks/F.framework/F")})),
       "",
       "Backup/ 755\n"
       "Virelune.app/ 755\n"
       "Virelune.app/Contents/ 755\n"
       "Virelune.app/Contents/Frameworks/ 755\n"
       "Virelune.app/Contents/Frameworks/F.framework/ 755\n"
       "Virelune.app/Contents/Frameworks/F.framework/F -> Versions/Current/F\n"
       "Virelune.app/Contents/Frameworks/F.framework/Versions/ 755\n"
       "Virelune.app/Contents/Frameworks/F.framework/Versions/A/ 755\n"
       "Virelune.app/Contents/Frameworks/F.framework/Versions/A/F 644 \"lib\"\n"
       "Virelune.app/Contents/Frameworks/F.framework/Versions/Current -> A\n"
       "Virelune.app/Contents/Game/ 755\n"
       "Virelune.app/Contents/Info.plist 644 \"v2\"\n"
       "Virelune.app/Contents/MacOS/ 755\n"
       "Virelune.app/Contents/MacOS/virelune 755 \"v2 exe\"\n"
       "Virelune.app/Contents/Resources/ 755\n"
       "Virelune.app/Contents/Resources/lib -> ../Frameworks/F.framework/F\n"
       "Virelune.app/Contents/Resources/run.sh 755 \"#!/bin/sh\"\n"},
      // The link stays inside what was unpacked, but once the bundle moves
      // it would lead to "other" in the support root: refused before the
      // bundle replaces anything.
      {"a link of the bundle leads out of it", installed,
       reply(200, zipBytes({{"Virelune.app/Contents/Info.plist", "v2"},
                            testing::linkItem("Virelune.app/Contents/Game", "../../other"),
                            {"Virelune.app/../other/x", "x"}})),
       "zip contains invalid link: Virelune.app/Contents/Game -> ../../other",
       previousBackup + installedBundle("Virelune.app") +
           "_setup_unpack/ 755\n"
           "_setup_unpack/Virelune.app/ 755\n"
           "_setup_unpack/Virelune.app/Contents/ 755\n"
           "_setup_unpack/Virelune.app/Contents/Game -> ../../other\n"
           "_setup_unpack/Virelune.app/Contents/Info.plist 644 \"v2\"\n"
           "_setup_unpack/other/ 755\n"
           "_setup_unpack/other/x 644 \"x\"\n" +
           versionsFile},
      // Onto the folder unpacked into, which the game root would be: refused
      // before anything is written.
      {"a link of the archive leads onto what is unpacked", installed,
       reply(200, zipBytes({{"Virelune.app/Contents/Info.plist", "v2"},
                            testing::linkItem("Virelune.app/Contents/Game", "../..")})),
       "zip contains invalid link: Virelune.app/Contents/Game -> ../..",
       previousBackup + installedBundle("Virelune.app") + "_setup_unpack/ 755\n" + versionsFile},
      {"the game root cannot be created", installed,
       reply(200, zipBytes({{"README.txt", "readme"},
                            {"Virelune.app/Contents/Info.plist", "v2"},
                            {"Virelune.app/Contents/Game", "a file"}})),
       "mkdir @/Virelune.app/Contents/Game: Not a directory",
       "Backup/ 755\n" + installedBundle("Backup/Virelune.app") +
           "Virelune.app/ 755\n"
           "Virelune.app/Contents/ 755\n"
           "Virelune.app/Contents/Game 644 \"a file\"\n"
           "Virelune.app/Contents/Info.plist 644 \"v2\"\n"
           "_setup_unpack/ 755\n"
           "_setup_unpack/README.txt 644 \"readme\"\n" +
           versionsFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    const std::string root = base / "support";
    makeTree(root, plus({"./"}, c.before));
    const std::string url = serve(c.answer);
    const Result<void> updated = quietly([&] { return updateSetup(layoutAt(root).setup, url); });
    if (c.error.empty()) {
      EXPECT_TRUE(updated) << updated.error().message;
    } else {
      ASSERT_FALSE(updated);
      EXPECT_EQ(updated.error().message, at(c.error, root));
    }
    EXPECT_EQ(testing::withoutKeptIndexes(listTree(root)), c.after);
    EXPECT_EQ(listTree(base.path()).find("escaped"), std::string::npos) << "nothing lands outside the support root";
  }
}

}  // namespace
}  // namespace virelune
