// Times the two costs of the kept indexes and prints the figures:
//  - what the extraction pays to tell each file's SHA-256 from its own
//    buffers: the extraction's wall time, next to the time SHA-256 alone takes
//    over the same bytes (read into memory first, outside the timing);
//  - the start-up status check of the extracted tree against its kept index,
//    with a warm cache: the best and the median of ROUNDS checks;
//  - the read that gives the data archive's kept index its CRC-32 once the
//    download's own hashing gave its SHA-256, on the largest file extracted.
// The extraction leaves the flushes to the system (the feed check's way),
// so its time is the work of inflating, writing and hashing alone.
//
// usage: check_bench ARCHIVE DEST [ROUNDS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "transfer/sha256.h"
#include "transfer/zip/unzip.h"
#include "updaters/install_check.h"
#include "updaters/kept_index.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: check_bench ARCHIVE DEST [ROUNDS]\n");
    return 2;
  }
  const std::string dest = argv[2];
  const int rounds = argc == 4 ? std::max(1, std::atoi(argv[3])) : 200;

  const Clock::time_point extractStart = Clock::now();
  const virelune::Result<virelune::ExtractedArchive> extracted =
      virelune::extractArchive(argv[1], dest, nullptr, virelune::Durability::unflushed);
  const double extractMs = millisecondsSince(extractStart);
  if (!extracted) {
    std::fprintf(stderr, "check_bench: %s\n", extracted.error().message.c_str());
    return 1;
  }

  // SHA-256 alone over the same bytes, from memory.
  std::uint64_t bytes = 0;
  double hashMs = 0;
  for (const virelune::ExtractedFile& file : extracted->files) {
    virelune::Result<virelune::FileHandle> handle = virelune::openRegularFile(dest + "/" + file.path);
    if (!handle) continue;
    const virelune::Result<std::string> content = virelune::readAtMost(*handle, file.size);
    if (!content) continue;
    const Clock::time_point hashStart = Clock::now();
    virelune::Sha256 hasher;
    hasher.update(*content);
    (void)hasher.finish();
    hashMs += millisecondsSince(hashStart);
    bytes += content->size();
  }

  const std::optional<virelune::ArchiveIndex> index = virelune::audioKeptIndex(*extracted);
  if (!index) {
    std::fprintf(stderr, "check_bench: the archive's names cannot stand in an index\n");
    return 1;
  }
  // The first check warms the cache, as the install just before it would.
  if (const auto damaged = virelune::checkInstalled(dest, *index); !damaged.empty()) {
    std::fprintf(stderr, "check_bench: %zu entries fail the check right after the extraction\n", damaged.size());
    return 1;
  }
  std::vector<double> checks;
  checks.reserve(static_cast<std::size_t>(rounds));
  for (int round = 0; round < rounds; ++round) {
    const Clock::time_point checkStart = Clock::now();
    const auto damaged = virelune::checkInstalled(dest, *index);
    checks.push_back(millisecondsSince(checkStart));
    if (!damaged.empty()) return 1;
  }
  std::sort(checks.begin(), checks.end());

  const auto largest = std::max_element(
      extracted->files.begin(), extracted->files.end(),
      [](const virelune::ExtractedFile& a, const virelune::ExtractedFile& b) { return a.size < b.size; });
  double crcMs = 0;
  if (largest != extracted->files.end()) {
    const Clock::time_point crcStart = Clock::now();
    const auto facts = virelune::readFileFacts(dest + "/" + largest->path, largest->sha256);
    crcMs = millisecondsSince(crcStart);
    if (!facts || facts->crc32 != largest->crc32) {
      std::fprintf(stderr, "check_bench: the CRC-32 read back differs from the extraction's\n");
      return 1;
    }
  }

  std::printf("  extraction (unflushed, hashing as written)  %9.1f ms  %zu files, %.1f MiB\n", extractMs,
              extracted->files.size(), static_cast<double>(bytes) / (1 << 20));
  std::printf("  SHA-256 alone over the same bytes           %9.1f ms  (%.0f%% of the extraction, %.0f MB/s)\n", hashMs,
              100.0 * hashMs / extractMs, static_cast<double>(bytes) / 1e6 / (hashMs / 1000));
  std::printf("  status check, %zu entries, warm cache        best %6.2f ms  median %6.2f ms  (%d rounds)\n",
              index->entries.size(), checks.front(), checks[checks.size() / 2], rounds);
  if (largest != extracted->files.end()) {
    std::printf("  CRC-32 read of the largest file (%.1f MiB)  %9.1f ms  (%.0f MB/s, from the cache)\n",
                static_cast<double>(largest->size) / (1 << 20), crcMs,
                static_cast<double>(largest->size) / 1e6 / (crcMs / 1000));
  }
  return 0;
}
