// Downloads one URL into one file with the launcher's own downloadFile, so
// that a script can time the whole process and read its peak memory next to
// another client's doing the same transfer.
//
// usage: download_bench URL DEST [PIN]   (progress goes to standard output;
// with PIN, the download is verified against that SHA-256 as the launcher
// verifies a pinned one)

#include <cstdio>

#include "transfer/download_file.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: download_bench URL DEST [PIN]\n");
    return 2;
  }
  const virelune::Result<void> result = virelune::downloadFile(argv[1], argv[2], argc == 4 ? argv[3] : "");
  if (!result) {
    std::fprintf(stderr, "download_bench: %s\n", result.error().message.c_str());
    return 1;
  }
  return 0;
}
