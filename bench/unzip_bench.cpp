// Extracts one archive into one folder with the launcher's own unzip, so that
// a script can time the whole process and read its peak memory next to other
// extractors doing the same work.
//
// usage: unzip_bench ARCHIVE DEST

#include <cstdio>

#include "transfer/unzip.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: unzip_bench ARCHIVE DEST\n");
    return 2;
  }
  const virelune::Result<void> result = virelune::unzip(argv[1], argv[2]);
  if (!result) {
    std::fprintf(stderr, "unzip_bench: %s\n", result.error().message.c_str());
    return 1;
  }
  return 0;
}
