#include "support/release_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "base/file_system.h"
#include "base/paths.h"
#include "support/sha256_of.h"
#include "support/temp_dir.h"

namespace virelune::testing {

TreeListing listRelease(const std::string& root, std::initializer_list<std::string_view> skip) {
  TreeListing listing;
  walkTree(root, [&](const WalkEntry& entry) {
    if (entry.error) throw std::runtime_error(entry.error->message);
    const std::string path(entry.path);
    if (path == root) return WalkStep::proceed;
    const std::string relative = path.substr(root.size() + 1);
    const std::string first = relative.substr(0, relative.find('/'));
    for (const std::string_view left : skip) {
      if (first == left) return entry.type == EntryType::directory ? WalkStep::skipFolder : WalkStep::proceed;
    }
    if (entry.type == EntryType::directory) {
      listing[relative + "/"] = "dir";
    } else if (entry.type == EntryType::symlink) {
      char target[4096];
      const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
      listing[relative] = "link -> " + std::string(target, length < 0 ? 0 : static_cast<std::size_t>(length));
    } else {
      struct stat status {};
      ::lstat(path.c_str(), &status);
      // Long contents are shown by their hash, so a failed comparison stays
      // readable.
      const std::string content = readFile(path);
      listing[relative] =
          std::string((status.st_mode & 0111) ? "program " : "file ") +
          (content.size() <= 80 ? content : std::to_string(content.size()) + " bytes, sha256 " + sha256Of(content));
    }
    return WalkStep::proceed;
  });
  return listing;
}

void writeFileAt(const std::string& path, std::string_view content, unsigned mode) {
  if (!makeDirs(parentPath(path), 0755)) throw std::runtime_error("mkdir " + parentPath(path));
  writeFile(path, content);
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path);
}

void writeRelease(const std::string& dir, std::string_view tag, std::string_view game) {
  const std::string t(tag);
  const std::string app = dir + "/Virelune.app/Contents";
  writeFileAt(app + "/Info.plist", "<plist>" + t + "</plist>\n");
  writeFileAt(app + "/MacOS/Virelune", "program " + t + "\n", 0755);
  writeFileAt(app + "/MacOS/helper.sh", "#!/bin/sh\necho " + t + "\n", 0755);
  writeFileAt(app + "/Resources/icon.icns", std::string(5000, 'i') + t);
  const std::string framework = app + "/Frameworks/Engine.framework";
  writeFileAt(framework + "/Versions/A/Engine", "engine " + t + "\n", 0755);
  writeFileAt(framework + "/Versions/A/Resources/Info.plist", "<engine/>\n");
  if (::symlink("A", (framework + "/Versions/Current").c_str()) != 0 ||
      ::symlink("Versions/Current/Engine", (framework + "/Engine").c_str()) != 0 ||
      ::symlink("Versions/Current/Resources", (framework + "/Resources").c_str()) != 0) {
    throw std::runtime_error("symlink in " + framework);
  }
  writeFileAt(dir + "/Audio/theme.ogg", "theme " + t + "\n");
  writeFileAt(dir + "/Audio/SE/click.ogg", "click\n");
  if (!game.empty()) writeFileAt(dir + "/Game.rgssad", game);
}

std::string sampleArchive(unsigned seed) {
  std::string data;
  std::uint32_t state = seed;
  while (data.size() < 300000) {
    state = state * 1664525u + 1013904223u;
    data += "map " + std::to_string(state % 977) + " tile " + std::to_string(state >> 20) + ";\n";
  }
  return data;
}

std::string editedArchive(std::string data) {
  for (std::size_t at = 1000; at < data.size(); at += 70001) data.replace(at, 5, "EDIT!");
  return data;
}

}  // namespace virelune::testing
