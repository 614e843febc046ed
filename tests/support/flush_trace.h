#pragma once
// A crash-consistency check of one launcher run, read from the file-system
// calls that `strace -f -y` recorded: a file system may write a rename or a
// small file to the disk before the data of a large one, so only the flushes
// the run asked for, in the order it asked for them, tell what a power cut
// could leave behind.
//
// The rules, for everything below the support root:
// - fileUnflushed: a file written (or given a mode) is flushed after its
//   last change, before any rename that moves it or a folder above it, and
//   before the record's rename;
// - treeFolderUnflushed: a folder whose entries changed (a file or a link
//   made in it, among others) is flushed after its last change before a
//   rename that moves it or a folder above it (the folders of an unpacked
//   tree before the tree is exposed);
// - recordTempUnflushed: the record's temporary file is flushed before its
//   rename onto "versions.txt";
// - folderUnflushed: every other folder that received an entry (created or
//   renamed in) or lost one by a rename is flushed after its last change,
//   before the record's rename (the record's own temporary file excepted in
//   its folder). A removal alone needs no flush: undone by a power cut, it
//   brings back a temporary file or an old backup, never a wrong version;
//   what the run puts in a removed entry's place is a change of its own;
// - recordFolderUnflushed: the record's folder is flushed after the record's
//   rename, before the run ends.
// A run that writes no record breaks no rule about the record.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace virelune::testing {

// The strace options that record what the check reads.
std::vector<std::string> flushTraceOptions(const std::string& traceFile);

enum class FlushRule {
  fileUnflushed,
  treeFolderUnflushed,
  recordTempUnflushed,
  folderUnflushed,
  recordFolderUnflushed
};

struct FlushViolation {
  FlushRule rule;
  std::string path;  // relative to the support root
  std::string when;  // the call it had to come before, as traced
};

std::string_view ruleName(FlushRule rule);
std::string show(const std::vector<FlushViolation>& violations);

// Checks the trace `trace` of one run on the support root `supportRoot`,
// whose entries before the run are `before` (paths relative to it, as
// listTree gives them: folders with a trailing "/").
std::vector<FlushViolation> checkFlushes(std::string_view trace, const std::string& supportRoot,
                                         const std::set<std::string>& before);

// The trace without the flushes that `drop` picks: each traced fsync call's
// path (relative to the support root) and whether it comes after the
// record's rename. Plants a missing flush in a real trace.
std::string withoutFlushes(std::string_view trace, const std::string& supportRoot,
                           bool (*drop)(std::string_view relative, bool afterRecord));

// How many flushes the trace holds, and how many of them were barriers
// through the drive's cache (F_FULLFSYNC; none off macOS).
struct FlushCount {
  int flushes = 0;
  int barriers = 0;
};
FlushCount countFlushes(std::string_view trace);

}  // namespace virelune::testing
