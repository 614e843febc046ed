#pragma once
// One update's changes to the installation, made durable in one commit.
//
// Every mkdir, rename and removal of an update goes through its transaction,
// which remembers the folders whose entries each one changed, and every file
// the update writes in place is handed to it. What a power cut may undo then
// never reaches past the version record:
// - a staged copy (a new bundle, a new data archive) is on the medium before
//   the rename that gives it the installed name: its files and folders are
//   flushed and one barrier through the drive's cache follows;
// - finish() flushes each folder that changed once, after its last change;
//   an update that exposed no staged copy (the audio update, which unpacks in
//   place) ends it with the barrier, on the folder it installs into.
// The record, written after the updates, adds the last barrier of a run
// (replaceFile).
//
// Removals need no flush: undone by a power cut, they bring back a temporary
// file or an old backup, never a wrong version at an installed name.

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_system.h"
#include "base/flush_sink.h"

namespace virelune {

// What an update made ready beside the installed copy, to take its place.
struct StagedCopy {
  // A tree with a backup folder of its own (the bundle), a file, or a tree
  // whose backup shares its folder with other backups (the audio folder).
  enum Kind { tree, file, sharedTree };
  std::string_view path;
  Kind kind;
};

class InstallTransaction {
 public:
  // `root` is the folder the update installs into; `flushes` receives every
  // flush and barrier.
  InstallTransaction(FlushSink& flushes, std::string root);
  InstallTransaction(const InstallTransaction&) = delete;
  InstallTransaction& operator=(const InstallTransaction&) = delete;

  // The file-system operations of file_system.h, remembering what changed.
  [[nodiscard]] Result<void> makeDirs(std::string_view path, mode_t mode = 0755);
  [[nodiscard]] Result<void> rename(std::string_view from, std::string_view to);
  [[nodiscard]] Result<void> removeTree(std::string_view path);
  [[nodiscard]] Result<void> removeEntry(std::string_view path);
  // Replaces whatever is at `path` by an empty folder, as resetDir does.
  [[nodiscard]] Result<void> resetDir(std::string_view path);

  // Puts a small file of the update's own at `path` with `content` (`mode`
  // before the umask): written to "<path>.tmp", created fresh (whatever
  // stands there removed, never followed), flushed, then renamed over
  // `path`, so the name never holds a partial file; its folder is flushed
  // by finish(). On a failure the temporary file is removed and `path` is
  // as it was.
  [[nodiscard]] Result<void> placeFile(std::string_view path, std::string_view content, mode_t mode);
  // A file written (created, truncated, filled or given a mode) at
  // `file.path()`: flushed and closed beside what follows.
  void wroteFile(FileHandle file);
  // A folder that received an entry this transaction did not make (a link).
  void touched(std::string_view folder);
  // Hands over every entry directly in `dir` that the listing reports as a
  // plain file, after their modes changed (chmodDirFiles), and waits for
  // them: "open <path>: ..." or "fsync <path>: ...". A missing `dir` has
  // nothing to flush.
  [[nodiscard]] Result<void> flushFilesIn(std::string_view dir);
  // Flushes the folders below `top` (and `top`) that changed, and waits for
  // everything handed over: a tree unpacked there is then on the disk.
  [[nodiscard]] Result<void> flushWithin(std::string_view top);

  // Puts `staged` in the place of `installed` and keeps one generation of
  // what was installed at `backup`, with each updater's rules:
  // - a staged tree (the setup update): the barrier; the folder of `backup`
  //   made empty (its error returned); `installed`, if present, renamed to
  //   `backup` (a failure ignored: the next rename then fails on it); the
  //   tree renamed to `installed` (its error returned);
  // - a staged tree that shares its backup folder (the audio update entry by
  //   entry): as a staged file, with the old `backup` removed as a tree;
  // - a staged file (the game archive update): the barrier; the folder of
  //   `backup` made with its parents (its error returned); an old `backup`
  //   removed as one entry and `installed` renamed to it (both best effort);
  //   the file renamed to `installed` (its error returned), which replaces
  //   an installed file that could not move aside;
  // - nothing staged (the audio update, which unpacks the new copy in place
  //   afterwards): `backup` made an empty folder (its error returned); when
  //   `installed` is present, that folder removed and `installed` renamed to
  //   `backup`, or removed when the rename fails (all best effort), so the
  //   new copy never mixes with the old one.
  // The barrier comes before anything installed is touched: a failed flush
  // of the staged copy leaves the installation as it was. The folders of
  // `installed` and of `backup` are flushed by finish() whatever the
  // best-effort steps did.
  [[nodiscard]] Result<void> replaceWithBackup(std::string_view installed, const std::optional<StagedCopy>& staged,
                                               std::string_view backup);

  // Puts `staged` in the place of `installed` with no backup, for a repair:
  // the barrier, then the rename over whatever stands there (a folder there
  // removed first), its error returned.
  [[nodiscard]] Result<void> replaceInPlace(std::string_view installed, const StagedCopy& staged);

  // Flushes each folder that changed once and waits for every file handed
  // over; the first failure, "fsync <path>: <reason>". Without a staged copy
  // exposed, the root's flush is the barrier and comes last.
  [[nodiscard]] Result<void> finish();

 private:
  [[nodiscard]] Result<void> barrierOn(std::string_view path);
  void changed(std::string folder);
  void forgetWithin(std::string_view top);
  void noteWorkedIn(std::string_view installed, std::string_view backup);

  FlushSink& flushes_;
  std::string root_;
  std::set<std::string> changed_;
  bool committed_ = false;  // a staged copy was exposed after its barrier
};

}  // namespace virelune
