#include "support/code_seal.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "base/file_system.h"
#include "base/paths.h"
#include "support/file_tree.h"
#include "support/sha256_of.h"
#include "support/temp_dir.h"

namespace virelune::testing {
namespace {

std::string base64Of(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string bytesOfHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Keys and strings as XML text.
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

bool isBelowAny(const std::vector<std::string>& folders, const std::string& path) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::string& folder) { return path == folder || path.starts_with(folder + "/"); });
}

void writeInfoPlist(const std::string& path, const std::string& executable) {
  writeFile(path,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<dict>\n"
            "\t<key>CFBundleExecutable</key>\n\t<string>" +
                escaped(executable) + "</string>\n\t<key>CFBundleIdentifier</key>\n\t<string>net.virelune." +
                escaped(executable) + "</string>\n</dict>\n</plist>\n");
}

void makeProgram(const std::string& path, const std::string& text) {
  makeTree(parentPath(path), {baseName(path) + "=" + text});
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
}

// A CodeResources document around `files2`, the entries of its "files2"
// dictionary as XML.
std::string codeResources(const std::string& files2) {
  // The standard rules, as the signing tool writes them beside the lists.
  const std::string rules2 =
      "\t\t<key>^.*</key>\n\t\t<true/>\n"
      "\t\t<key>^(.*/)?\\.DS_Store$</key>\n\t\t<dict>\n\t\t\t<key>omit</key>\n\t\t\t<true/>\n"
      "\t\t\t<key>weight</key>\n\t\t\t<real>2000</real>\n\t\t</dict>\n"
      "\t\t<key>^Info\\.plist$</key>\n\t\t<dict>\n\t\t\t<key>omit</key>\n\t\t\t<true/>\n"
      "\t\t\t<key>weight</key>\n\t\t\t<real>20</real>\n\t\t</dict>\n";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n\t<key>files</key>\n\t<dict/>\n\t<key>files2</key>\n\t<dict>\n" +
         files2 + "\t</dict>\n\t<key>rules</key>\n\t<dict/>\n\t<key>rules2</key>\n\t<dict>\n" + rules2 +
         "\t</dict>\n</dict>\n</plist>\n";
}

// A file's entry: its SHA-1 (cut from SHA-256 here; no reader of ours looks
// at it) and its SHA-256.
std::string fileEntry(const std::string& path, const std::string& data) {
  return "\t\t<key>" + escaped(path) + "</key>\n\t\t<dict>\n\t\t\t<key>hash</key>\n\t\t\t<data>" +
         base64Of(bytesOfHex(sha256Of(data)).substr(0, 20)) + "</data>\n\t\t\t<key>hash2</key>\n\t\t\t<data>" +
         base64Of(bytesOfHex(sha256Of(data))) + "</data>\n\t\t</dict>\n";
}

}  // namespace

void writeSeal(const std::string& base, const std::vector<std::string>& nested,
               const std::vector<std::string>& unsealed) {
  std::vector<std::string> paths;
  walkTree(base, [&](const WalkEntry& entry) {
    EXPECT_EQ(entry.error, nullptr) << entry.path;
    if (entry.path == base) return WalkStep::proceed;
    const std::string relative(entry.path.substr(base.size() + 1));
    if (entry.type != EntryType::directory) {
      paths.push_back(relative);
    } else if (relative == "_CodeSignature") {
      return WalkStep::skipFolder;
    }
    return WalkStep::proceed;
  });
  for (const std::string& folder : nested) paths.push_back(folder);
  std::sort(paths.begin(), paths.end());
  std::string files2;
  for (const std::string& path : paths) {
    const std::string full = base + "/" + path;
    std::string entry;
    if (std::find(nested.begin(), nested.end(), path) != nested.end()) {
      // A code hash is a Mac's to check; any 20 bytes stand for one here.
      entry = "\t\t\t<key>cdhash</key>\n\t\t\t<data>" + base64Of(bytesOfHex(sha256Of(path)).substr(0, 20)) +
              "</data>\n\t\t\t<key>requirement</key>\n\t\t\t<string>identifier \"" + escaped(path) + "\"</string>\n";
    } else if (isBelowAny(nested, path) || std::find(unsealed.begin(), unsealed.end(), path) != unsealed.end()) {
      continue;
    } else if (entryType(full) == EntryType::symlink) {
      entry = "\t\t\t<key>symlink</key>\n\t\t\t<string>" + escaped(linkTarget(full)) + "</string>\n";
    } else {
      files2 += fileEntry(path, readFile(full));
      continue;
    }
    files2 += "\t\t<key>" + escaped(path) + "</key>\n\t\t<dict>\n" + entry + "\t\t</dict>\n";
  }
  ASSERT_TRUE(makeDirs(base + "/_CodeSignature", 0755));
  writeFile(base + "/_CodeSignature/CodeResources", codeResources(files2));
}

std::string sealOfFiles(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string files2;
  for (const auto& [path, data] : files) files2 += fileEntry(path, data);
  return codeResources(files2);
}

void makeSignedBundle(const std::string& app) {
  std::string name = baseName(app);
  name.resize(name.size() - 4);  // ".app"
  const std::string contents = app + "/Contents";

  const std::string engine = contents + "/Frameworks/Engine.framework";
  makeTree(engine, {"Versions/A/Resources/shaders/basic.glsl=void main() {}", "Versions/A/Helpers/",
                    "Versions/Current->A", "Engine->Versions/Current/Engine", "Resources->Versions/Current/Resources",
                    "Helpers->Versions/Current/Helpers"});
  writeInfoPlist(engine + "/Versions/A/Resources/Info.plist", "Engine");
  makeProgram(engine + "/Versions/A/Engine", "engine code");
  makeProgram(engine + "/Versions/A/Helpers/compile-shaders", "#!/bin/sh\nexit 0\n");
  writeSeal(engine + "/Versions/A", {}, {"Engine"});

  const std::string reporter = contents + "/Frameworks/Crash Reporter.app/Contents";
  makeTree(reporter, {"Resources/report.txt=Something went wrong."});
  writeInfoPlist(reporter + "/Info.plist", "Crash Reporter");
  makeProgram(reporter + "/MacOS/Crash Reporter", "reporter code");
  writeSeal(reporter, {}, {"Info.plist", "MacOS/Crash Reporter"});

  makeTree(contents, {"PkgInfo=APPL????", "Resources/icon.icns=icon", "Resources/en.lproj/InfoPlist.strings=strings",
                      "Resources/current.strings->en.lproj/InfoPlist.strings"});
  writeInfoPlist(contents + "/Info.plist", name);
  makeProgram(contents + "/MacOS/" + name, "game code");
  makeProgram(contents + "/Resources/run.sh", "#!/bin/sh\nexec \"$@\"\n");
  writeSeal(contents, {"Frameworks/Crash Reporter.app", "Frameworks/Engine.framework"},
            {"Info.plist", "PkgInfo", "MacOS/" + name});
}

}  // namespace virelune::testing
