#pragma once
// ZIP archives for tests, written with libzip's writer.

#include <string>
#include <vector>

namespace virelune::testing {

struct ZipItem {
  std::string name;     // a name ending in "/" is a folder entry; its data is ignored
  std::string data;
  bool deflate = true;  // false: stored
};

// Writes an archive holding `items` in this order at `path`; fails the
// current test on error.
void writeZip(const std::string& path, const std::vector<ZipItem>& items);

}  // namespace virelune::testing
