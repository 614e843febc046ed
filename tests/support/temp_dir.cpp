/*
 * Makes a uniquely named folder under TMPDIR or /tmp and deletes its tree on destruction, and
 * moves whole files to and from strings in binary mode.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/file_system.h"
#include "base/paths.h"

namespace virelune::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; the folder would otherwise land directly under the root.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/virelune-test-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so path_ can be taken from pattern only after the call.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // Tests may leave read-only folders behind; open them up before removal.
  walkTree(path_, [](const WalkEntry& entry) {
    if (entry.error == nullptr && entry.type == EntryType::directory) {
      (void)changeMode(entry.path, 0755);
    }
    return WalkStep::proceed;
  });
  (void)removeTree(path_);
}

std::string TempDir::operator/(std::string_view relative) const { return joinPath({path_, relative}); }

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open leaves the stream failed as well, so this one check covers both.
  if (!out) ADD_FAILURE() << "cannot write fixture " << path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream content;
  // An empty file sets failbit on content, yet str() still returns the empty string.
  content << in.rdbuf();
  return content.str();
}

}  // namespace virelune::testing
