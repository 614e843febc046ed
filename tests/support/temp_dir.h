#pragma once
// A real temporary folder for a test, removed with everything in it when the
// test ends.

#include <string>
#include <string_view>

namespace virelune::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `path()` joined with `relative`.
  std::string operator/(std::string_view relative) const;

 private:
  std::string path_;
};

// Whole-file helpers for fixtures; they fail the current test on error.
void writeFile(const std::string& path, std::string_view content);
std::string readFile(const std::string& path);

}  // namespace virelune::testing
