// Applies one patch with the launcher's own applyPatch, so that a script can
// time the whole process and sample its memory while it runs.
//
// usage: patch_bench REFERENCE PATCH OUT [PIN]   (with PIN, the result is
// checked against that SHA-256 as the launcher checks a pinned archive)

#include <cstdio>

#include "transfer/zstd_patch.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: patch_bench REFERENCE PATCH OUT [PIN]\n");
    return 2;
  }
  const virelune::Result<void> result = virelune::applyPatch(argv[1], argv[2], argv[3], argc == 5 ? argv[4] : "");
  if (!result) {
    std::fprintf(stderr, "patch_bench: %s\n", result.error().message.c_str());
    return 1;
  }
  return 0;
}
