#pragma once
// The starting point of the component updaters' tests: a loopback HTTPS
// server to download archives from, a temporary folder to install into, and
// a fixed file-creation mask so that the modes in a listed tree are the same
// on every machine.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "support/env_guard.h"
#include "support/https_fixture.h"
#include "support/printable.h"
#include "support/scoped_settings.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"
#include "support/zip_builder.h"

namespace virelune::testing {

class UpdaterTest : public HttpsFixture {
 protected:
  // Serves `answer` at a path of its own and returns its URL.
  std::string serve(Reply answer) {
    const std::string path = "/archive/" + std::to_string(++served_) + ".zip";
    server_.route(path, std::move(answer));
    return server_.url(path);
  }

  // The bytes of a ZIP archive holding `items`, in this order.
  std::string zipBytes(const std::vector<ZipItem>& items) {
    const std::string path = archives_ / ("built-" + std::to_string(++built_) + ".zip");
    writeZip(path, items);
    return readFile(path);
  }

  // Runs an update with its console output kept out of the test's, and
  // checks that the download's progress is all it printed: beyond the game
  // update's patch lines (which the patch tests read themselves), an update
  // prints no line of its own.
  static Result<void> quietly(const std::function<Result<void>()>& update) {
    Result<void> result;
    const std::string console = captureStdout([&] { result = update(); });
    EXPECT_EQ(withoutProgress(console), "") << printable(console);
    return result;
  }

  // `console` less every "\rDownloading... N%", "Download complete." and
  // line feed.
  static std::string withoutProgress(std::string_view console) {
    constexpr std::string_view percent = "\rDownloading... ";
    constexpr std::string_view complete = "Download complete.";
    std::string rest;
    while (!console.empty()) {
      if (console.starts_with(percent)) {
        std::size_t end = percent.size();
        while (end < console.size() && console[end] >= '0' && console[end] <= '9') ++end;
        if (end < console.size() && console[end] == '%') {
          console.remove_prefix(end + 1);
          continue;
        }
      }
      if (console.starts_with(complete)) {
        console.remove_prefix(complete.size());
        continue;
      }
      if (console.front() != '\n') rest.push_back(console.front());
      console.remove_prefix(1);
    }
    return rest;
  }

  // A temporary folder on another file system than `dir_`, so that a rename
  // between the two fails; null where the machine has none at hand (the
  // shared-memory file system is one on most Linux machines).
  std::unique_ptr<TempDir> folderOnAnotherFileSystem() const {
    struct stat shared;
    struct stat local;
    if (::stat("/dev/shm", &shared) != 0 || !S_ISDIR(shared.st_mode) || ::access("/dev/shm", W_OK) != 0 ||
        ::stat(dir_.path().c_str(), &local) != 0 || shared.st_dev == local.st_dev) {
      return nullptr;
    }
    EnvGuard env;
    env.set("TMPDIR", "/dev/shm");
    return std::make_unique<TempDir>();
  }

  // `text` with every "@" replaced by `root`: errors name absolute paths.
  static std::string at(const std::string& text, const std::string& root) {
    std::string out;
    for (const char c : text) {
      if (c == '@') {
        out += root;
      } else {
        out.push_back(c);
      }
    }
    return out;
  }

  ScopedUmask mask_{022};
  TempDir dir_;

 private:
  TempDir archives_;
  int served_ = 0;
  int built_ = 0;
};

}  // namespace virelune::testing
