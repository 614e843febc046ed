// What a power cut right after any call of a run could leave, read from the
// run's own file-system calls: the built launcher runs under strace, and the
// order of its writes, renames and flushes must meet the rules of
// support/flush_trace.h. A rule is only worth its check if the check fails
// without the flush it asks for, so each rule also gets a real trace with
// that one flush taken out.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "base/paths.h"
#include "e2e/launcher_fixture.h"
#include "support/flush_trace.h"
#include "support/ranged_file.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/zstd_tool.h"

namespace virelune::testing {
namespace {

// A bundle deeper than the sample's, so that the tree has folders within
// folders to flush, and links: one in a folder that holds nothing else.
std::vector<ZipItem> deepBundleItems(std::string_view tag) {
  std::vector<ZipItem> items = bundleItems(tag);
  const std::string t(tag);
  items.push_back({"Virelune.app/Contents/Resources/", ""});
  items.push_back({"Virelune.app/Contents/Resources/Maps/Map001.rxdata", "map " + t});
  items.push_back({"Virelune.app/Contents/Resources/Maps/Deep/Map002.rxdata", "deep map " + t});
  items.push_back({"Virelune.app/Contents/Resources/icon.icns", std::string(100000, 'i')});
  items.push_back({"Virelune.app/Contents/Frameworks/F.framework/Versions/A/F", "framework " + t});
  items.push_back(linkItem("Virelune.app/Contents/Frameworks/F.framework/Versions/Current", "A"));
  items.push_back(linkItem("Virelune.app/Contents/Frameworks/F.framework/F", "Versions/Current/F"));
  items.push_back(linkItem("Virelune.app/Contents/Links/maps", "../Resources/Maps"));
  return items;
}

class DurabilityE2eTest : public LauncherTest {
 protected:
  struct TracedRun {
    std::string trace;
    std::set<std::string> before;
  };

  // Runs the launcher under strace on the installation as it stands and
  // returns the trace, after checking that the run installed and opened.
  TracedRun traceRun(const std::string& name, const std::string& expectedOutput) {
    TracedRun run;
    for (const auto& [path, description] : tree()) run.before.insert(path);
    const std::string strace = findProgram("strace");
    EXPECT_FALSE(strace.empty()) << "strace is not on the PATH (scripts/install-deps installs it)";
    if (strace.empty()) return run;
    const std::string traceFile = tmp_ / (name + ".trace");
    std::vector<std::string> args = flushTraceOptions(traceFile);
    args.push_back(VIRELUNE_E2E_LAUNCHER);
    // LeakSanitizer cannot run under a tracer; the sanitizer build's other
    // checks still do.
    std::vector<std::string> env = envWith("ASAN_OPTIONS", "detect_leaks=0:halt_on_error=1");
    // strace ends after the launcher and the `open` it started, once the
    // whole trace is written.
    std::unique_ptr<RunningProgram> traced = startProgram(strace, args, env);
    EXPECT_TRUE(traced->waitForDescendants(std::chrono::seconds(120)));
    LauncherExit exit = traced->finish();
    EXPECT_EQ(exit.status, 0) << exit.errors;
    EXPECT_EQ(withoutIntermediateProgress(exit.output), expectedOutput);
    run.trace = readFile(traceFile);
    EXPECT_FALSE(run.trace.empty());
    return run;
  }

  // The console of a run that installs the audio pack and the data
  // archive (through a patch when `patched`), and the bundle before them
  // when `setup`.
  std::string updateLines(bool setup, bool patched) {
    std::string lines(banner);
    if (setup) lines += "Updating setup...\n" + std::string(downloaded);
    lines += "Updating audio...\n" + std::string(downloaded);
    lines += "Updating game archive...\n" + std::string(downloaded);
    if (patched) lines += "Applying patch...\n";
    return lines + "Launching game...\n";
  }

  // Serves a ZIP archive of `items` at `path`, as a host that offers
  // ranges when `ranged`, and returns its URL.
  std::string serveZip(const std::string& path, const std::vector<ZipItem>& items, bool ranged) {
    if (!ranged) return publishZip(path, items);
    RangedFile file(zipOf(items));
    server().route(path, file.handler());
    rangedFiles_.push_back(file);
    return server().url(path);
  }

  // The archives served with ranges, which record what was asked of them.
  std::vector<RangedFile> rangedFiles_;

  // Everything of tag `tag`, the data archive also as a patch from the
  // archive of tag "1" when `patched`; the ZIP archives from a host that
  // serves ranges when `ranged`.
  void publishVersion(std::string_view setupVersion, std::string_view tag, bool patched, bool ranged = false) {
    const std::string t(tag);
    std::string patchLine;
    if (patched) {
      patchLine = "game_patch|" + t + ".0|" +
                  publish("/files/Game-1-to-" + t + ".zst", zstdPatchOf(gameData("1"), gameData(t))) + "|from:1.0\n";
    }
    publishManifest("setup|" + std::string(setupVersion) + "|" +
                    serveZip("/files/setup-" + t + ".zip", deepBundleItems(t), ranged) + "\n" + "audio|" + t + ".0|" +
                    serveZip("/files/audio-" + t + ".zip", audioItems(t), ranged) + "\n" + "game|" + t + ".0|" +
                    publish("/files/Game-" + t + ".rgssad", gameData(t)) + "\n" + patchLine);
  }
};

// The runs that install something: a first installation, an upgrade of all
// three components, and an update of the audio pack and the data archive
// alone, the archive downloaded whole or made from a patch, and an upgrade
// and an audio update staged entry by entry over a game a run installed
// (the staged tree and its kept index are flushed as an unpacked one). Each
// meets every rule; each planted fault breaks its rule in one of those
// traces.
TEST_F(DurabilityE2eTest, EveryInstalledByteIsFlushedBeforeTheRecordVouchesForIt) {
#ifdef __APPLE__
  GTEST_SKIP() << "the file-system calls are read with Linux's strace";
#endif
  struct Scenario {
    const char* name;
    bool installedBefore;  // the game of tag "1", recorded as 1.0 throughout
    const char* setupVersion;
    const char* tag;  // of what the manifest offers
    bool setupDue;
    bool patched;  // the data archive comes as a patch of the installed one
    // The game of tag "1" was installed by a run, with its kept indexes,
    // and the ZIP archives come from a host that serves ranges: they are
    // staged entry by entry.
    bool byEntries = false;
  };
  const Scenario scenarios[] = {
      {"first installation", false, "1.0", "1", true, false},
      {"upgrade", true, "2.0", "2", true, false},
      {"audio and data", true, "1.0", "2", false, false},
      {"audio and a patched data archive", true, "1.0", "2", false, true},
      {"upgrade entry by entry", false, "2.0", "2", true, false, true},
      {"audio entry by entry", false, "1.0", "2", false, false, true},
  };
  std::map<std::string, TracedRun> runs;
  std::map<std::string, std::string> roots;
  std::vector<TempDir> homes(std::size(scenarios));
  for (std::size_t i = 0; i < std::size(scenarios); ++i) {
    const Scenario& scenario = scenarios[i];
    SCOPED_TRACE(scenario.name);
    useHome(homes[i]);
    if (scenario.installedBefore) installRecordedGame();
    if (scenario.byEntries) {
      publishVersion("1.0", "1", false);
      const LauncherExit installed = runLauncher();
      ASSERT_EQ(installed.status, 0) << installed.output << installed.errors;
    }
    rangedFiles_.clear();
    publishVersion(scenario.setupVersion, scenario.tag, scenario.patched, scenario.byEntries);
    runs[scenario.name] = traceRun(scenario.name, updateLines(scenario.setupDue, scenario.patched));
    // Each archive the run asked for came by ranges.
    for (const RangedFile& file : rangedFiles_) {
      const std::vector<std::string> asked = file.ranges();
      if (!asked.empty()) {
        EXPECT_EQ(std::ranges::count(asked, ""), 1) << "asked for whole more than once";
        EXPECT_GT(asked.size(), 1u) << "not fetched by ranges";
      }
    }
    roots[scenario.name] = supportRoot();
    EXPECT_EQ(readFile(inSupport("Virelune.app/Contents/Game/Game.rgssad")), gameData(scenario.tag));
    // Each component the run installed has its kept index, which the
    // rules below cover like any file of the install; the installed game
    // an older launcher left has none for its bundle.
    EXPECT_EQ(exists(inSupport("setup.index")), scenario.setupDue || scenario.byEntries);
    EXPECT_TRUE(exists(inSupport("Virelune.app/Contents/Game/Audio.index")));
    EXPECT_TRUE(exists(inSupport("Virelune.app/Contents/Game/Game.index")));
  }

  for (const auto& [name, run] : runs) {
    SCOPED_TRACE(name);
    EXPECT_EQ(show(checkFlushes(run.trace, roots[name], run.before)), "");
  }
  const FlushCount first = countFlushes(runs["first installation"].trace);
  std::cout << "flushes of a first installation: " << first.flushes
            << " (barriers through the drive's cache: " << first.barriers << ")\n";

  struct PlantedFault {
    const char* what;
    const char* run;
    bool (*drop)(std::string_view relative, bool afterRecord);
    FlushRule rule;
    const char* path;  // where the check must see it
  };
  const PlantedFault faults[] = {
      {"an extracted file of the bundle", "first installation",
       [](std::string_view p, bool) { return p.ends_with("Contents/Resources/Maps/Map001.rxdata"); },
       FlushRule::fileUnflushed, "_setup_unpack/Virelune.app/Contents/Resources/Maps/Map001.rxdata"},
      {"the data archive made from a patch", "audio and a patched data archive",
       [](std::string_view p, bool) { return p == "Virelune.app/Contents/Game/Game.rgssad.new"; },
       FlushRule::fileUnflushed, "Virelune.app/Contents/Game/Game.rgssad.new"},
      {"the downloaded data archive", "upgrade",
       [](std::string_view p, bool) { return p == "Virelune.app/Contents/Game/Game.rgssad.new"; },
       FlushRule::fileUnflushed, "Virelune.app/Contents/Game/Game.rgssad.new"},
      {"an extracted audio file", "audio and data",
       [](std::string_view p, bool) { return p == "Virelune.app/Contents/Game/Audio/SE/click.ogg"; },
       FlushRule::fileUnflushed, "Virelune.app/Contents/Game/Audio/SE/click.ogg"},
      {"the bundle's program after its mode changed", "first installation",
       [](std::string_view p, bool) { return p == "Virelune.app/Contents/MacOS/Virelune"; }, FlushRule::fileUnflushed,
       "Virelune.app/Contents/MacOS/Virelune"},
      {"a folder of the unpacked bundle", "upgrade",
       [](std::string_view p, bool) { return p == "_setup_unpack/Virelune.app/Contents/Resources/Maps/Deep"; },
       FlushRule::treeFolderUnflushed, "_setup_unpack/Virelune.app/Contents/Resources/Maps/Deep"},
      {"a folder of the unpacked bundle that received only a link", "first installation",
       [](std::string_view p, bool) { return p == "_setup_unpack/Virelune.app/Contents/Links"; },
       FlushRule::treeFolderUnflushed, "_setup_unpack/Virelune.app/Contents/Links"},
      {"the bundle's kept index", "first installation", [](std::string_view p, bool) { return p == "setup.index.tmp"; },
       FlushRule::fileUnflushed, "setup.index.tmp"},
      {"the audio pack's kept index", "audio and data",
       [](std::string_view p, bool) { return p == "Virelune.app/Contents/Game/Audio.index.tmp"; },
       FlushRule::fileUnflushed, "Virelune.app/Contents/Game/Audio.index.tmp"},
      {"the kept index of the data archive made from a patch", "audio and a patched data archive",
       [](std::string_view p, bool) { return p == "Virelune.app/Contents/Game/Game.index.tmp"; },
       FlushRule::fileUnflushed, "Virelune.app/Contents/Game/Game.index.tmp"},
      {"a fetched file of the bundle staged entry by entry", "upgrade entry by entry",
       [](std::string_view p, bool) { return p.ends_with("Contents/Resources/Maps/Map001.rxdata"); },
       FlushRule::fileUnflushed, "_setup_unpack/Virelune.app/Contents/Resources/Maps/Map001.rxdata"},
      {"a file of the bundle staged entry by entry from the installed one", "upgrade entry by entry",
       [](std::string_view p, bool) { return p.ends_with("Contents/Resources/icon.icns"); }, FlushRule::fileUnflushed,
       "_setup_unpack/Virelune.app/Contents/Resources/icon.icns"},
      {"a folder of the bundle staged entry by entry", "upgrade entry by entry",
       [](std::string_view p, bool) { return p == "_setup_unpack/Virelune.app/Contents/Resources/Maps/Deep"; },
       FlushRule::treeFolderUnflushed, "_setup_unpack/Virelune.app/Contents/Resources/Maps/Deep"},
      {"the kept index of a bundle staged entry by entry", "upgrade entry by entry",
       [](std::string_view p, bool) { return p == "setup.index.tmp"; }, FlushRule::fileUnflushed, "setup.index.tmp"},
      {"a fetched file of the audio staged entry by entry", "audio entry by entry",
       [](std::string_view p, bool) { return p.ends_with("_audio_unpack/Audio/theme.ogg"); }, FlushRule::fileUnflushed,
       "Virelune.app/Contents/Game/_audio_unpack/Audio/theme.ogg"},
      {"the kept index of the audio staged entry by entry", "audio entry by entry",
       [](std::string_view p, bool) { return p == "Virelune.app/Contents/Game/Audio.index.tmp"; },
       FlushRule::fileUnflushed, "Virelune.app/Contents/Game/Audio.index.tmp"},
      {"the record's temporary file", "first installation",
       [](std::string_view p, bool) { return p == "versions.txt.tmp"; }, FlushRule::recordTempUnflushed,
       "versions.txt.tmp"},
      {"the bundle's backup folder after the old archive moved in", "audio and data",
       [](std::string_view p, bool) { return p == "Virelune.app/Contents/Backup"; }, FlushRule::folderUnflushed,
       "Virelune.app/Contents/Backup"},
      {"the support root after the new bundle's rename", "upgrade",
       [](std::string_view p, bool afterRecord) { return p.empty() && !afterRecord; }, FlushRule::folderUnflushed, "."},
      {"the support root after the record's rename", "first installation",
       [](std::string_view p, bool afterRecord) { return p.empty() && afterRecord; }, FlushRule::recordFolderUnflushed,
       "."},
  };
  for (const PlantedFault& fault : faults) {
    SCOPED_TRACE(fault.what);
    const TracedRun& run = runs[fault.run];
    const std::string planted = withoutFlushes(run.trace, roots[fault.run], fault.drop);
    ASSERT_TRUE(planted != run.trace) << "nothing was taken out";
    bool seen = false;
    const std::vector<FlushViolation> found = checkFlushes(planted, roots[fault.run], run.before);
    for (const FlushViolation& violation : found)
      seen = seen || (violation.rule == fault.rule && violation.path == fault.path);
    EXPECT_TRUE(seen) << "the check found:\n" << show(found);
  }
}

// A flush that fails ends the run like a failed write: the error line names
// the file, the record stays as it was and the game is not opened, so the
// next start tries again. The bundle's backup folder is a link to a folder
// of the kernel's own, which refuses flushes as a volume without them would
// (and takes no renamed file, so the backup is skipped as best effort).
TEST_F(DurabilityE2eTest, AFailedFlushEndsTheRunWithNothingRecorded) {
  const std::string refusing = "/proc/sys";
  if (syncPath(refusing)) GTEST_SKIP() << refusing << " takes a flush here";
  installRecordedGame();
  const std::string pending = inSupport("Virelune.app/Contents/Backup");
  ASSERT_TRUE(removeTree(pending));
  ASSERT_EQ(::symlink(refusing.c_str(), pending.c_str()), 0);
  publishManifest(
      "setup|1.0|https://127.0.0.1:1/unused.zip\n"
      "audio|1.0|https://127.0.0.1:1/unused.zip\n"
      "game|2.0|" +
      publish("/files/Game-2.rgssad", gameData("2")) + "\n");
  const LauncherExit exit = runLauncher();
  EXPECT_EQ(withoutIntermediateProgress(exit.output), std::string(banner) + "Updating game archive...\n" +
                                                          std::string(downloaded) + "Launcher error: fsync " + pending +
                                                          ": Invalid argument\n");
  EXPECT_EQ(exit.status, 1) << exit.errors;
  EXPECT_EQ(readFile(inSupport("versions.txt")), record("1.0", "1.0", "1.0"));
  EXPECT_FALSE(openStarted());
}

// A failed flush of the record's temporary file is the run's error: the
// record is not replaced, nothing is left at the temporary name and the game
// is not opened. strace refuses that one flush, as a disk that fails it
// would.
TEST_F(DurabilityE2eTest, AFailedFlushOfTheRecordsTemporaryFileKeepsTheRecord) {
  const std::string strace = findProgram("strace");
  ASSERT_FALSE(strace.empty()) << "strace is not on the PATH (scripts/install-deps installs it)";
  installRecordedGame();
  publishManifest(
      "setup|1.0|https://127.0.0.1:1/unused.zip\naudio|1.0|https://127.0.0.1:1/unused.zip\n"
      "game|1.0|https://127.0.0.1:1/unused.rgssad\n");
  const std::string temporary = inSupport("versions.txt.tmp");
  const std::unique_ptr<RunningProgram> traced =
      startProgram(strace,
                   {"-f", "-qq", "-o", "/dev/null", "-P", temporary, "-e", "trace=fsync", "-e",
                    "inject=fsync:error=EIO", VIRELUNE_E2E_LAUNCHER},
                   envWith("ASAN_OPTIONS", "detect_leaks=0:halt_on_error=1"));
  const LauncherExit exit = traced->finish();
  EXPECT_EQ(exit.output, std::string(banner) + "Launcher error: fsync " + temporary + ": Input/output error\n");
  EXPECT_EQ(exit.status, 1) << exit.errors;
  EXPECT_EQ(readFile(inSupport("versions.txt")), record("1.0", "1.0", "1.0"));
  EXPECT_FALSE(entryType(temporary)) << "the temporary record was left";
  EXPECT_FALSE(openStarted());
}

}  // namespace
}  // namespace virelune::testing
