// Extraction of arbitrary bytes taken as an archive. After every run nothing
// exists beside the destination, nothing but plain files and folders below
// it, no descriptor is left open, and after a success every file entry is on
// disk, where the extraction's own placement puts it, with its recorded size
// (the last entry for a place winning).

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/file_system.h"
#include "base/paths.h"
#include "sandbox.h"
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
    if (info->folder) continue;
    const std::uint64_t size = zip->records[index].size;
    if (size > maxDeclared - total) {
      out.tooLarge = true;
      return out;
    }
    total += size;
    // A refused name fails the extraction, which is then not compared.
    Result<std::string> path = extractedPath(dest, info->name);
    if (!path) break;
    out.files[*path] = size;
  }
  return out;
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

  std::size_t regularFiles = 0;
  if (exists(dest) || entryType(dest).has_value()) {
    walkTree(dest, [&](const WalkEntry& entry) {
      check(entry.error == nullptr, "the extracted tree can be read");
      check(entry.type == EntryType::regular || entry.type == EntryType::directory,
            "only plain files and folders are made");
      if (entry.type == EntryType::regular) ++regularFiles;
      return WalkStep::proceed;
    });
  }
  if (result) {
    check(regularFiles == expected.files.size(), "every file entry, and nothing else, is on disk");
    for (const auto& [path, recorded] : expected.files) {
      struct stat info;
      check(::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode), "each file entry is a file on disk");
      check(static_cast<std::uint64_t>(info.st_size) == recorded, "each file holds its recorded size");
    }
  }
  return 0;
}
