#include "feedcheck/bundle_seal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "feedcheck/verdict_rules.h"
#include "support/code_seal.h"
#include "support/file_tree.h"
#include "support/temp_dir.h"

namespace virelune {
namespace {

using testing::makeTree;
using testing::TempDir;
using testing::writeFile;

// The seal's findings as "<VERDICT> <message>".
std::vector<std::string> sealFindings(const std::string& app) {
  std::vector<Finding> findings;
  judgeSeal(checkBundleSeal(app), findings);
  std::vector<std::string> out;
  for (const Finding& finding : findings)
    out.push_back(std::string(verdictName(finding.verdict)) + " " + finding.message);
  return out;
}

void replaceWithLink(const std::string& path, const std::string& target) {
  ASSERT_TRUE(removeTree(path));
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

const std::string contents = "Contents/";
const std::string engine = "Contents/Frameworks/Engine.framework/";
const std::string reporter = "Contents/Frameworks/Crash Reporter.app/Contents/";

// Of the realistic bundle's seals: the game's own 6 (3 files, a link and two
// nested bundles), the framework's 3 and the crash reporter's 1.
constexpr std::string_view allVerified = "OK seal of 10 resources verified";

struct SealCase {
  std::string name;
  // Changes the signed bundle at the given path after it was sealed.
  std::function<void(const std::string& app)> change;
  std::vector<std::string> findings;
};

TEST(BundleSeal, ResourcesAgainstTheSeal) {
  const std::vector<SealCase> cases = {
      {"as signed", [](const std::string&) {}, {std::string(allVerified)}},
      {"what the seal leaves out may change",
       [](const std::string& app) {
         writeFile(app + "/Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>");
         writeFile(app + "/Contents/MacOS/Virelune", "other code");
         writeFile(app + "/Contents/Resources/.DS_Store", "finder");
         writeFile(app + "/Contents/Resources/en.lproj/locversion.plist", "<plist/>");
         writeFile(app + "/Contents/CodeResources", "a stapled ticket");
       },
       {std::string(allVerified)}},
      {"a FIFO where Info.plist stands: the main executable is known by the bundle's name",
       [](const std::string& app) {
         ASSERT_TRUE(removeEntry(app + "/Contents/Info.plist"));
         ASSERT_EQ(::mkfifo((app + "/Contents/Info.plist").c_str(), 0644), 0);
       },
       {std::string(allVerified)}},
      {"a changed file",
       [](const std::string& app) { writeFile(app + "/" + contents + "Resources/icon.icns", "icoN"); },
       {"FAIL sealed resource missing or invalid: Contents/Resources/icon.icns"}},
      {"a missing file",
       [](const std::string& app) {
         ASSERT_TRUE(removeEntry(app + "/" + contents + "Resources/en.lproj/InfoPlist.strings"));
       },
       {"FAIL sealed resource missing or invalid: Contents/Resources/en.lproj/InfoPlist.strings"}},
      {"a link with another target",
       [](const std::string& app) { replaceWithLink(app + "/" + contents + "Resources/current.strings", "icon.icns"); },
       {"FAIL sealed resource missing or invalid: Contents/Resources/current.strings"}},
      {"a link that became a file holding its target",
       [](const std::string& app) {
         ASSERT_TRUE(removeEntry(app + "/" + contents + "Resources/current.strings"));
         writeFile(app + "/" + contents + "Resources/current.strings", "en.lproj/InfoPlist.strings");
       },
       {"FAIL sealed resource missing or invalid: Contents/Resources/current.strings"}},
      {"a sealed file that is now a link to the same bytes",
       [](const std::string& app) {
         writeFile(app + "/" + contents + "Resources/icon-copy", "icon");
         replaceWithLink(app + "/" + contents + "Resources/icon.icns", "icon-copy");
       },
       {"FAIL sealed resource missing or invalid: Contents/Resources/icon-copy",
        "FAIL sealed resource missing or invalid: Contents/Resources/icon.icns"}},
      {"a file the seal does not list, and one beside Contents",
       [](const std::string& app) {
         writeFile(app + "/" + contents + "Resources/extra.txt", "x");
         writeFile(app + "/notes.txt", "x");
       },
       {"FAIL sealed resource missing or invalid: Contents/Resources/extra.txt",
        "FAIL sealed resource missing or invalid: notes.txt"}},
      {"an AppleDouble companion written into the bundle",
       [](const std::string& app) {
         writeFile(app + "/" + contents + "Resources/._icon.icns", std::string("\x00\x05\x16\x07", 4));
       },
       {"FAIL sealed resource missing or invalid: Contents/Resources/._icon.icns"}},
      {"a nested bundle with a changed file",
       [](const std::string& app) { writeFile(app + "/" + reporter + "Resources/report.txt", "changed"); },
       {"FAIL sealed resource missing or invalid: " + reporter + "Resources/report.txt"}},
      {"a nested bundle with a file its seal does not list",
       [](const std::string& app) { writeFile(app + "/" + engine + "Versions/A/Resources/extra.glsl", "x"); },
       {"FAIL sealed resource missing or invalid: " + engine + "Versions/A/Resources/extra.glsl"}},
      {"a nested bundle without its seal",
       [](const std::string& app) { ASSERT_TRUE(removeTree(app + "/" + reporter + "_CodeSignature")); },
       {"FAIL sealed resource missing or invalid: Contents/Frameworks/Crash Reporter.app"}},
      {"a nested bundle whose seal is no property list",
       [](const std::string& app) { writeFile(app + "/" + reporter + "_CodeSignature/CodeResources", "<plist"); },
       {"FAIL sealed resource missing or invalid: " + reporter + "_CodeSignature/CodeResources"}},
      {"Versions/Current to a version that is not there",
       [](const std::string& app) { replaceWithLink(app + "/" + engine + "Versions/Current", "B"); },
       {"FAIL sealed resource missing or invalid: " + engine + "Versions/Current"}},
      {"Versions/Current as a folder (a copy of the version, as zip without -y stores it)",
       [](const std::string& app) {
         ASSERT_TRUE(removeEntry(app + "/" + engine + "Versions/Current"));
         makeTree(app + "/" + engine + "Versions/Current", {"Engine=engine code"});
       },
       {"FAIL sealed resource missing or invalid: " + engine + "Versions/Current"}},
      {"a framework's top-level name that is not a link into Versions/Current",
       [](const std::string& app) {
         replaceWithLink(app + "/" + engine + "Engine", "Versions/A/Engine");
         ASSERT_TRUE(removeEntry(app + "/" + engine + "Resources"));
         makeTree(app + "/" + engine, {"Resources/Info.plist=<plist/>"});
         writeFile(app + "/" + engine + "README", "x");
       },
       {"FAIL sealed resource missing or invalid: " + engine + "Engine",
        "FAIL sealed resource missing or invalid: " + engine + "README",
        "FAIL sealed resource missing or invalid: " + engine + "Resources"}},
      {"no seal at all",
       [](const std::string& app) { ASSERT_TRUE(removeTree(app + "/" + contents + "_CodeSignature")); },
       {"WARN bundle is not signed"}},
  };
  for (const SealCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string app = dir / "Virelune.app";
    testing::makeSignedBundle(app);
    c.change(app);
    EXPECT_EQ(sealFindings(app), c.findings);
  }
}

TEST(BundleSeal, SealEntriesOfEveryForm) {
  // A seal as older and newer signing tools write its entries: a bare data
  // value for a file's hash, an optional resource that may be absent but
  // must match when present, and keys that name no path below the base.
  TempDir dir;
  const std::string app = dir / "Plain.app";
  makeTree(app + "/Contents", {"MacOS/Plain=code", "Resources/a.txt=abc", "Resources/opt.txt=opt"});
  // SHA-256 of "abc" and of "opt", in base64.
  const std::string abc = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
  const std::string seal =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>files2</key><dict>"
      "<key>Resources/a.txt</key><data>" +
      abc +
      "</data>"
      "<key>Resources/gone.txt</key><dict><key>hash2</key><data>" +
      abc +
      "</data><key>optional</key><true/></dict>"
      "<key>Resources/opt.txt</key><dict><key>hash2</key><data>" +
      abc +
      "</data><key>optional</key><true/></dict>"
      "<key>../outside</key><dict><key>hash2</key><data>" +
      abc + "</data></dict></dict></dict></plist>\n";
  makeTree(app + "/Contents", {"_CodeSignature/CodeResources=" + seal});
  EXPECT_EQ(sealFindings(app),
            (std::vector<std::string>{"FAIL sealed resource missing or invalid: Contents/../outside",
                                      "FAIL sealed resource missing or invalid: Contents/Resources/opt.txt"}));
}

TEST(BundleSeal, ManyFailuresAreListedUpToALimit) {
  TempDir dir;
  const std::string app = dir / "Virelune.app";
  testing::makeSignedBundle(app);
  for (int i = 0; i < 25; ++i) writeFile(app + "/Contents/Resources/extra-" + std::to_string(10 + i), "x");
  const std::vector<std::string> findings = sealFindings(app);
  ASSERT_EQ(findings.size(), 21u);
  EXPECT_EQ(findings.front(), "FAIL sealed resource missing or invalid: Contents/Resources/extra-10");
  EXPECT_EQ(findings.back(), "FAIL 5 more sealed resources missing or invalid, not listed");
}

}  // namespace
}  // namespace virelune
