// Times the start-up check of a whole installation and prints the figures:
// for each component given, its kept index read (one read of the file) and
// the disk below its root checked against it (status queries only), as
// every start does before planning, with a warm cache. A figure for the
// three components together and for each alone: the best and the median of
// ROUNDS checks.
//
// usage: startup_check_bench ROUNDS NAME ROOT INDEX [NAME ROOT INDEX]...

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "updaters/install_check.h"
#include "updaters/kept_index.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Component {
  std::string name;
  std::string root;
  std::string index;
  std::vector<double> milliseconds;
  std::size_t entries = 0;
  std::size_t damaged = 0;
};

// One start's check of `component`: false when its index cannot be read.
bool checkOnce(Component& component) {
  const Clock::time_point start = Clock::now();
  const std::optional<virelune::ArchiveIndex> index = virelune::readKeptIndex(component.index);
  if (!index) return false;
  const std::vector<virelune::DamagedEntry> damaged = virelune::checkInstalled(component.root, *index);
  component.milliseconds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  component.entries = index->entries.size();
  component.damaged = damaged.size();
  return true;
}

void print(const char* label, std::vector<double> milliseconds, std::size_t entries, std::size_t damaged) {
  std::sort(milliseconds.begin(), milliseconds.end());
  std::printf("  %-28s %5zu entries  best %6.2f ms  median %6.2f ms%s\n", label, entries, milliseconds.front(),
              milliseconds[milliseconds.size() / 2], damaged ? "  (damaged entries found)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || (argc - 2) % 3 != 0) {
    std::fprintf(stderr, "usage: startup_check_bench ROUNDS NAME ROOT INDEX [NAME ROOT INDEX]...\n");
    return 2;
  }
  const int rounds = std::max(1, std::atoi(argv[1]));
  std::vector<Component> components;
  for (int i = 2; i + 2 < argc; i += 3) components.push_back({argv[i], argv[i + 1], argv[i + 2], {}, 0, 0});

  // The first round warms the cache, as the run before this start would.
  for (int round = 0; round <= rounds; ++round) {
    for (Component& component : components) {
      if (!checkOnce(component)) {
        std::fprintf(stderr, "startup_check_bench: %s: no readable kept index at %s\n", component.name.c_str(),
                     component.index.c_str());
        return 1;
      }
      if (round == 0) component.milliseconds.clear();
    }
  }

  std::vector<double> total(static_cast<std::size_t>(rounds), 0);
  std::size_t entries = 0, damaged = 0;
  for (const Component& component : components) {
    for (std::size_t round = 0; round < total.size(); ++round) total[round] += component.milliseconds[round];
    entries += component.entries;
    damaged += component.damaged;
  }
  std::printf("The start-up check called directly (read each kept index, check the disk), warm cache, %d rounds\n",
              rounds);
  print("all components", total, entries, damaged);
  for (const Component& component : components) {
    print(component.name.c_str(), component.milliseconds, component.entries, component.damaged);
  }
  return 0;
}
