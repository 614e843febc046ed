// A bundle as a publisher builds and packs it for macOS: a framework with its
// versions and links, a helper app inside it with its own program, scripts
// and a seal listing every resource. Packed by the real archivers that keep
// links, and installed by the real launcher, it must come out as the
// reference unpacker makes it of the same archive, entry for entry.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "base/paths.h"
#include "e2e/launcher_fixture.h"
#include "support/printable.h"
#include "support/run_tool.h"
#include "support/server_process.h"
#include "support/sha256_of.h"

namespace virelune::testing {
namespace {

std::string base64(const std::string& bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += digits[(group >> 18) & 63];
    out += digits[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[group & 63] : '=';
  }
  return out;
}

std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

void put(const std::string& path, const std::string& content, mode_t mode = 0644) {
  ASSERT_TRUE(makeDirs(parentPath(path), 0755));
  writeFile(path, content);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void link(const std::string& target, const std::string& path) {
  ASSERT_TRUE(makeDirs(parentPath(path), 0755));
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// Builds the bundle at `app`. Its seal lists each file's SHA-256 (hash2)
// and each link's target (symlink) in CodeResources form.
void buildBundle(const std::string& app) {
  const std::string contents = app + "/Contents";
  std::map<std::string, std::string> files = {
      {"Info.plist", "<plist><dict><key>CFBundleExecutable</key><string>Virelune</string></dict></plist>\n"},
      {"Resources/icon.icns", std::string(5000, 'i')},
      {"Resources/Maps/Map001.rxdata", "map one\n"},
      {"Frameworks/Engine.framework/Versions/A/Resources/Info.plist", "<plist>engine</plist>\n"},
      {"Frameworks/Helper.app/Contents/Info.plist", "<plist>helper</plist>\n"},
  };
  const std::map<std::string, std::string> programs = {
      {"MacOS/Virelune", "#!/bin/sh\necho Virelune\n"},
      {"Resources/launch.sh", "#!/bin/sh\nexec \"$@\"\n"},
      {"Frameworks/Engine.framework/Versions/A/Engine", std::string("\xcf\xfa\xed\xfe engine", 11)},
      {"Frameworks/Helper.app/Contents/MacOS/Helper", std::string("\xcf\xfa\xed\xfe helper", 11)},
  };
  const std::map<std::string, std::string> links = {
      {"Frameworks/Engine.framework/Versions/Current", "A"},
      {"Frameworks/Engine.framework/Engine", "Versions/Current/Engine"},
      {"Frameworks/Engine.framework/Resources", "Versions/Current/Resources"},
      {"Resources/engine-resources", "../Frameworks/Engine.framework/Resources"},
  };
  for (const auto& [name, data] : files) put(contents + "/" + name, data);
  for (const auto& [name, data] : programs) put(contents + "/" + name, data, 0755);
  for (const auto& [name, target] : links) link(target, contents + "/" + name);

  std::string seal =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>files2</key>\n\t<dict>\n";
  std::map<std::string, std::string> sealed;
  for (const auto& [name, data] : files) sealed[name] = data;
  for (const auto& [name, data] : programs) {
    if (!name.starts_with("MacOS/")) sealed[name] = data;
  }
  for (const auto& [name, data] : sealed) {
    if (name == "Info.plist") continue;
    seal += "\t\t<key>" + name + "</key>\n\t\t<dict>\n\t\t\t<key>hash2</key>\n\t\t\t<data>" +
            base64(fromHex(sha256Of(data))) + "</data>\n\t\t</dict>\n";
  }
  for (const auto& [name, target] : links) {
    seal += "\t\t<key>" + name + "</key>\n\t\t<dict>\n\t\t\t<key>symlink</key>\n\t\t\t<string>" + target +
            "</string>\n\t\t</dict>\n";
  }
  seal += "\t</dict>\n</dict>\n</plist>\n";
  put(contents + "/_CodeSignature/CodeResources", seal);
}

// Each entry below `root` (folders "dir", links "-> target", files their
// bytes' SHA-256 and whether the owner may run them), leaving out the
// folders the launcher itself adds to an installed bundle.
std::map<std::string, std::string> entries(const std::string& root) {
  std::map<std::string, std::string> out;
  walkTree(root, [&](const WalkEntry& entry) {
    EXPECT_EQ(entry.error, nullptr) << entry.path;
    if (entry.path == root) return WalkStep::proceed;
    const std::string rel(entry.path.substr(root.size() + 1));
    if (rel == "Contents/Game" || rel == "Contents/Backup") return WalkStep::skipFolder;
    const std::string path(entry.path);
    switch (entry.type) {
      case EntryType::directory:
        out[rel] = "dir";
        break;
      case EntryType::symlink: {
        char target[4096];
        const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
        out[rel] = "-> " + std::string(target, length < 0 ? 0 : static_cast<std::size_t>(length));
        break;
      }
      case EntryType::regular: {
        struct stat info;
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        out[rel] = sha256Of(readFile(path)) + ((info.st_mode & S_IXUSR) != 0 ? " program" : " file");
        break;
      }
      default:
        out[rel] = "other";
        break;
    }
    return WalkStep::proceed;
  });
  return out;
}

std::string show(const std::map<std::string, std::string>& tree) {
  std::string out;
  for (const auto& [path, what] : tree) out += path + " " + what + "\n";
  return out;
}

struct Packer {
  std::string name;
  std::string program;
  // Run in the folder above the bundle; the archive's path goes before the
  // last one, the bundle's name.
  std::vector<std::string> args;
};

void PrintTo(const Packer& packer, std::ostream* out) { *out << packer.name; }

class BundleLinksE2eTest : public LauncherTest, public ::testing::WithParamInterface<Packer> {};

TEST_P(BundleLinksE2eTest, TheInstalledBundleIsTheArchivedOneEntryForEntry) {
  const Packer& packer = GetParam();
  for (const std::string& program : {packer.program, std::string("bsdtar")}) {
    ASSERT_FALSE(findProgram(program).empty()) << program << " is not installed (scripts/install-deps installs it)";
  }
  TempDir work;
  const std::string source = work / "source";
  buildBundle(source + "/Virelune.app");
  const std::string archive = work / "setup.zip";
  // The archive's path goes before the bundle's name.
  std::vector<std::string> command = {"-c", "cd \"$0\" && exec \"$@\"", source, findProgram(packer.program)};
  command.insert(command.end(), packer.args.begin(), packer.args.end() - 1);
  command.push_back(archive);
  command.push_back(packer.args.back());
  runTool("/bin/sh", command, work / "pack.log");
  const std::string reference = work / "reference";
  ASSERT_TRUE(makeDirs(reference, 0755));
  runTool(findProgram("bsdtar"), {"-xf", archive, "-C", reference}, work / "unpack.log");

  publishManifest("setup|1.0|" + publish("/files/setup.zip", readFile(archive)) + "\n" + "audio|1.0|" +
                  publishZip("/files/audio-1.zip", audioItems("1")) + "\n" + "game|1.0|" +
                  publish("/files/Game-1.rgssad", gameData("1")) + "\n");
  const LauncherExit exit = runLauncher();
  ASSERT_EQ(exit.status, 0) << printable(exit.output) << exit.errors;

  const std::map<std::string, std::string> expected = entries(reference + "/Virelune.app");
  EXPECT_EQ(expected.at("Contents/Frameworks/Engine.framework/Versions/Current"), "-> A") << "the packer kept no link";
  EXPECT_TRUE(expected.at("Contents/Resources/launch.sh").ends_with(" program")) << "the packer kept no mode";
  EXPECT_EQ(show(entries(bundlePath())), show(expected));
}

INSTANTIATE_TEST_SUITE_P(Packers, BundleLinksE2eTest,
                         ::testing::Values(Packer{"zip_keeping_links", "zip", {"-q", "-r", "-y", "Virelune.app"}},
                                           Packer{"bsdtar", "bsdtar", {"--format", "zip", "-cf", "Virelune.app"}}),
                         [](const ::testing::TestParamInfo<Packer>& info) { return info.param.name; });

}  // namespace
}  // namespace virelune::testing
