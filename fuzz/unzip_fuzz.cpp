// Extraction of arbitrary bytes taken as an archive. After every run nothing
// exists beside the destination, nothing but plain files, folders and links
// below it, no descriptor is left open, no file carries a setuid, setgid or
// sticky bit, none is executable unless an entry for its place recorded an
// execute bit, and every link that the system can resolve leads inside the
// destination. A refused link refuses before anything is written. After a
// success every file entry is on disk, where the extraction's own placement
// puts it, with its recorded size (the last entry for a place winning; an
// AppleDouble companion may be skipped), and every link entry is a link
// whose target has the entry's recorded size.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "base/file_system.h"
#include "base/paths.h"
#include "sandbox.h"
#include "transfer/zip/archive_plan.h"
#include "transfer/zip/unzip.h"
#include "transfer/zip/zip_reader.h"

namespace virelune::fuzzing {
namespace {

// Archives that declare more than this are not extracted: the memory file
// system must not fill up. Skipping one is no finding.
constexpr std::uint64_t maxDeclared = 64 * 1024 * 1024;

struct Declared {
  bool tooLarge = false;
  std::map<std::string, std::uint64_t> files;  // path on disk -> recorded size
  std::set<std::string> mayBeSkipped;          // files named "._*": AppleDouble companions when the data says so
  std::set<std::string> executable;            // places an entry with an execute bit was written to
  std::map<std::string, std::uint64_t> links;  // path on disk -> recorded size of the target
};

// What the archive declares, as the extraction into `dest` will read it. Each
// file's place comes from the extraction's own rule: "same", "./same" and
// "//same" are all one file there, and a cleaned name alone would keep the
// leading "/" and count the rooted one apart.
Declared declared(const std::string& archive, const std::string& dest) {
  Declared out;
  Result<ZipArchive> zip = openArchive(archive);
  if (!zip) return out;
  std::uint64_t total = 0;
  for (std::uint64_t index = 0; index < entryCount(*zip); ++index) {
    Result<EntryInfo> info = entryInfo(*zip, index);
    if (!info) break;
    const EntryKind kind = entryKind(info->folder, info->unixMode);
    if (kind == EntryKind::folder) continue;
    const std::uint64_t size = zip->records[index].size;
    if (size > maxDeclared - total) {
      out.tooLarge = true;
      return out;
    }
    total += size;
    // A refused name fails the extraction, which is then not compared.
    Result<std::string> path = extractedPath(dest, info->name);
    if (!path) break;
    if (kind == EntryKind::link) {
      out.links[*path] = size;
      continue;
    }
    out.files[*path] = size;
    if (baseName(*path).starts_with("._")) out.mayBeSkipped.insert(*path);
    if (creationMode(info->unixMode) == 0777) out.executable.insert(*path);
  }
  return out;
}

// Whether the system resolves the link at `path` somewhere strictly inside
// `realDest`, or cannot resolve it at all (it dangles, or loops).
bool leadsInsideOrNowhere(const std::string& path, const std::string& realDest) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return true;
  const std::string resolved = real;
  std::free(real);
  return resolved.size() > realDest.size() && resolved.starts_with(realDest) && resolved[realDest.size()] == '/';
}

std::map<std::string, bool> namesIn(const std::string& folder) {
  std::map<std::string, bool> names;
  for (const DirEntry& entry : listDir(folder).value_or(std::vector<DirEntry>{})) names[entry.name] = true;
  return names;
}

}  // namespace
}  // namespace virelune::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace virelune;
  using namespace virelune::fuzzing;
  const std::string& box = sandbox();
  const std::string archive = box + "/input.zip";
  const std::string work = box + "/work";  // holds the destination and nothing else
  const std::string dest = work + "/dest";
  check(removeTree(work).has_value(), "the previous run's tree can be removed");
  check(makeDirs(work, 0755).has_value(), "the work folder can be made");
  writeInput(archive, std::string_view(reinterpret_cast<const char*>(data), size));

  const Declared expected = declared(archive, dest);
  if (expected.tooLarge) return -1;

  const int freeBefore = lowestFreeDescriptor();
  const Result<void> result = unzip(archive, dest);
  check(lowestFreeDescriptor() == freeBefore, "no descriptor is left open");

  const auto besideDest = namesIn(work);
  check(besideDest.empty() || (besideDest.size() == 1 && besideDest.count("dest") == 1),
        "nothing is written beside the destination");
  check(namesIn(box) == std::map<std::string, bool>{{"input.zip", true}, {"work", true}},
        "nothing is written beside the work folder");

  if (!result && result.error().message.starts_with("zip contains invalid link: ")) {
    check(!entryType(dest).has_value(), "a refused link refuses before anything is written");
  }

  std::size_t regularFiles = 0;
  std::size_t links = 0;
  if (exists(dest) || entryType(dest).has_value()) {
    char* real = ::realpath(dest.c_str(), nullptr);
    check(real != nullptr, "the destination resolves");
    const std::string realDest = real;
    std::free(real);
    walkTree(dest, [&](const WalkEntry& entry) {
      check(entry.error == nullptr, "the extracted tree can be read");
      check(entry.type == EntryType::regular || entry.type == EntryType::directory || entry.type == EntryType::symlink,
            "only plain files, folders and links are made");
      const std::string path(entry.path);
      if (entry.type == EntryType::symlink) {
        ++links;
        check(leadsInsideOrNowhere(path, realDest), "every link leads inside the destination");
      }
      if (entry.type == EntryType::regular) {
        ++regularFiles;
        struct stat info;
        check(::lstat(path.c_str(), &info) == 0, "each file can be looked at");
        check((info.st_mode & 07000) == 0, "no file is setuid, setgid or sticky");
        check((info.st_mode & 0111) == 0 || expected.executable.contains(path),
              "only files recorded as programs are executable");
      }
      return WalkStep::proceed;
    });
  }
  if (result) {
    check(regularFiles <= expected.files.size() && regularFiles + expected.mayBeSkipped.size() >= expected.files.size(),
          "every file entry, and nothing else, is on disk");
    for (const auto& [path, recorded] : expected.files) {
      struct stat info;
      if (::lstat(path.c_str(), &info) != 0 && expected.mayBeSkipped.contains(path)) continue;
      check(::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode), "each file entry is a file on disk");
      check(static_cast<std::uint64_t>(info.st_size) == recorded, "each file holds its recorded size");
    }
    check(links == expected.links.size(), "every link entry, and nothing else, is a link on disk");
    for (const auto& [path, recorded] : expected.links) {
      struct stat info;
      check(::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode), "each link entry is a link on disk");
      check(static_cast<std::uint64_t>(info.st_size) == recorded, "each link holds its recorded target");
    }
  }
  return 0;
}
