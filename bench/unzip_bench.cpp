// Extracts one archive into one folder with the launcher's own unzip, so that
// a script can time the whole process and read its peak memory next to other
// extractors doing the same work. By default the extraction is the
// launcher's: every file and folder flushed before it returns; with
// --unflushed the flushes are left to the system, to show what they cost.
//
// usage: unzip_bench [--unflushed] ARCHIVE DEST

#include <cstdio>
#include <string_view>

#include "transfer/zip/unzip.h"

int main(int argc, char** argv) {
  virelune::Durability durability = virelune::Durability::flushed;
  if (argc == 4 && std::string_view(argv[1]) == "--unflushed") {
    durability = virelune::Durability::unflushed;
    ++argv;
    --argc;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: unzip_bench [--unflushed] ARCHIVE DEST\n");
    return 2;
  }
  const virelune::Result<void> result = virelune::unzip(argv[1], argv[2], nullptr, durability);
  if (!result) {
    std::fprintf(stderr, "unzip_bench: %s\n", result.error().message.c_str());
    return 1;
  }
  return 0;
}
