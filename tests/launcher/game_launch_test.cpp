#include "launcher/game_launch.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file_system.h"
#include "launcher/install_layout.h"
#include "support/env_guard.h"
#include "support/fake_open.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

namespace virelune {
namespace {

using testing::EnvGuard;
using testing::OpenRecord;
using testing::ScopedCwd;
using testing::TempDir;
using testing::waitForRecord;
using testing::writeFakeOpen;
using testing::writeFile;

std::string realPath(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) != nullptr ? buffer : "";
}

// ---- launchGame -----------------------------------------------------------

// A support root with a bundle, the fake `open` alone on PATH, and a probe
// variable set after the process started.
class LaunchGameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PATH", bin_);
    env_.set(testing::fakeOpenProbeVariable, "set after start");
    ASSERT_TRUE(makeDirs(root_, 0755));
    ASSERT_TRUE(makeDirs(bin_, 0755));
    writeFakeOpen(bin_, record_);
  }

  void makeBundleFolder() { ASSERT_TRUE(makeDirs(bundle_, 0755)); }

  TempDir dir_;
  const std::string root_ = dir_ / "home/Library/Application Support/Virelune";
  const std::string bundle_ = root_ + "/Virelune.app";
  const std::string bin_ = dir_ / "bin";
  const std::string record_ = dir_ / "record";
  EnvGuard env_;
};

TEST_F(LaunchGameTest, StartsOpenOnTheBundleDetachedFromTheConsole) {
  makeBundleFolder();
  Result<void> launched = launchGame(layoutAt(root_));
  ASSERT_TRUE(launched) << launched.error().message;
  const std::optional<OpenRecord> record = waitForRecord(record_);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->program, bin_ + "/open");
  EXPECT_EQ(record->args, std::vector<std::string>{bundle_});
  EXPECT_EQ(record->stdinTarget, "/dev/null");
  EXPECT_EQ(record->stdoutTarget, "/dev/null");
  EXPECT_EQ(record->stderrTarget, "/dev/null");
  EXPECT_EQ(record->cwd, realPath("."));
  EXPECT_EQ(record->probe, "set after start");
}

TEST_F(LaunchGameTest, RelativeHomeWorksFromTheWorkingFolder) {
  makeBundleFolder();
  ScopedCwd cwd(dir_.path());
  env_.set("HOME", "home");
  Result<InstallLayout> dirs = homeLayout();
  ASSERT_TRUE(dirs);
  ASSERT_EQ(dirs->appSupportRoot, "home/Library/Application Support/Virelune");
  ASSERT_TRUE(gameInstalled(*dirs));
  Result<void> launched = launchGame(*dirs);
  ASSERT_TRUE(launched) << launched.error().message;
  const std::optional<OpenRecord> record = waitForRecord(record_);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->args, std::vector<std::string>{"home/Library/Application Support/Virelune/Virelune.app"});
  EXPECT_EQ(record->cwd, realPath(dir_.path()));
}

TEST_F(LaunchGameTest, BundleAsFileOrLinkIsHandedOnAsItIs) {
  ASSERT_TRUE(makeDirs(dir_ / "real.app", 0755));
  for (const bool asLink : {false, true}) {
    (void)removeTree(bundle_);
    (void)removeEntry(record_);
    if (asLink) {
      ASSERT_EQ(::symlink((dir_ / "real.app").c_str(), bundle_.c_str()), 0);
    } else {
      writeFile(bundle_, "not a folder");
    }
    Result<void> launched = launchGame(layoutAt(root_));
    ASSERT_TRUE(launched) << launched.error().message;
    const std::optional<OpenRecord> record = waitForRecord(record_);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->args, std::vector<std::string>{bundle_}) << (asLink ? "link" : "file");
  }
}

TEST_F(LaunchGameTest, AbsentBundleIsNotLaunched) {
  for (const bool dangling : {false, true}) {
    if (dangling) {
      ASSERT_EQ(::symlink((dir_ / "gone").c_str(), bundle_.c_str()), 0);
    }
    Result<void> launched = launchGame(layoutAt(root_));
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().message, "game app not installed: " + bundle_);
  }
}

// The launcher returns while `open` is still running: the fake is held at a
// gate, so its record cannot exist until the test opens the gate.
TEST_F(LaunchGameTest, ReturnsWithoutWaitingForOpen) {
  makeBundleFolder();
  const std::string gate = dir_ / "gate";
  writeFakeOpen(bin_, record_, gate);
  Result<void> launched = launchGame(layoutAt(root_));
  ASSERT_TRUE(launched) << launched.error().message;
  EXPECT_FALSE(exists(record_)) << "launchGame waited for open to finish";
  writeFile(gate, "");
  const std::optional<OpenRecord> record = waitForRecord(record_);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->args, std::vector<std::string>{bundle_});
}

TEST_F(LaunchGameTest, FailureToStartIsTheSystemsReason) {
  makeBundleFolder();
  writeFile(bin_ + "/open", "this is not a program\n");
  Result<void> launched = launchGame(layoutAt(root_));
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message, "exec " + bin_ + "/open: Exec format error");
}

// Which `open` PATH leads to. The working folder ("here") always holds an
// executable `open`, so any entry that reaches it is a relative match.
TEST(LaunchGamePath, SearchOrderAndRefusals) {
  const std::string notFound = "exec: \"open\": executable file not found in $PATH";
  const std::string relative = "exec: \"open\": cannot run executable found relative to current directory";
  struct Case {
    const char* name;
    std::optional<std::string> path;  // "{first}" and "{second}" stand for those folders
    std::function<void(const std::string& first, const std::string& record)> makeFirst;
    std::string want;  // "first", "second" or the error message
  };
  const auto nothing = [](const std::string&, const std::string&) {};
  const auto fake = [](const std::string& first, const std::string& record) { writeFakeOpen(first, record); };
  const Case cases[] = {
      {"unset", std::nullopt, nothing, notFound},
      {"empty", "", nothing, notFound},
      {"only missing folders", "/nonexistent-a:/nonexistent-b", nothing, notFound},
      {"first wins", "{first}:{second}", fake, "first"},
      {"missing folder skipped", "/nonexistent:{second}", nothing, "second"},
      {"empty entry is the working folder", ":{second}", nothing, relative},
      {"empty entry last", "{second}:", nothing, "second"},
      {"dot entry", ".:{second}", nothing, relative},
      {"relative entry holding open", "sub:{second}", nothing, relative},
      {"relative entry without open", "empty:{second}", nothing, "second"},
      {"folder named open skipped", "{first}:{second}",
       [](const std::string& first, const std::string&) { ::mkdir((first + "/open").c_str(), 0755); }, "second"},
      {"folder named open only", "{first}",
       [](const std::string& first, const std::string&) { ::mkdir((first + "/open").c_str(), 0755); }, notFound},
      // No execute bit at all: not executable, even for root.
      {"file without execute bits skipped", "{first}:{second}",
       [](const std::string& first, const std::string&) { writeFile(first + "/open", "#!/bin/sh\n"); }, "second"},
      {"dangling link skipped", "{first}:{second}",
       [](const std::string& first, const std::string&) { (void)::symlink("gone", (first + "/open").c_str()); },
       "second"},
      {"link to an executable counts", "{first}:{second}",
       [](const std::string& first, const std::string&) {
         (void)::symlink("../second/open", (first + "/open").c_str());
       },
       "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string first = dir / "first";
    const std::string second = dir / "second";
    const std::string here = dir / "here";
    const std::string record = dir / "record";
    for (const std::string& folder : {first, second, here, here + "/sub", here + "/empty"}) {
      ASSERT_TRUE(makeDirs(folder, 0755));
    }
    writeFakeOpen(second, record);
    writeFakeOpen(here, record);
    writeFakeOpen(here + "/sub", record);
    c.makeFirst(first, record);
    const std::string root = dir / "support";
    ASSERT_TRUE(makeDirs(root + "/Virelune.app", 0755));

    std::optional<std::string> path = c.path;
    if (path) {
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"{first}", first},
                                     std::pair<std::string, std::string>{"{second}", second}}) {
        for (std::size_t at; (at = path->find(from)) != std::string::npos;) path->replace(at, from.size(), to);
      }
    }
    ScopedCwd cwd(here);
    EnvGuard env;
    if (path) {
      env.set("PATH", *path);
    } else {
      env.unset("PATH");
    }
    Result<void> launched = launchGame(layoutAt(root));
    if (c.want != "first" && c.want != "second") {
      ASSERT_FALSE(launched);
      EXPECT_EQ(launched.error().message, c.want);
      continue;
    }
    ASSERT_TRUE(launched) << launched.error().message;
    const std::optional<OpenRecord> got = waitForRecord(record);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->program, (c.want == "first" ? first : second) + "/open");
  }
}

}  // namespace
}  // namespace virelune
