#include "base/install_transaction.h"

#include <fcntl.h>

#include <utility>
#include <vector>

#include "base/paths.h"
#include "base/scope_guard.h"

namespace virelune {
namespace {

// Whether the cleaned `path` is `top` or below it.
bool within(std::string_view path, std::string_view top) {
  if (path == top) return true;
  if (top == "/") return path.starts_with('/');
  // Cleaned, a relative path below the current folder has no "./" before it.
  if (top == ".") return !path.starts_with('/') && path != ".." && !path.starts_with("../");
  return path.size() > top.size() && path.starts_with(top) && path[top.size()] == '/';
}

}  // namespace

InstallTransaction::InstallTransaction(FlushSink& flushes, std::string root)
    : flushes_(flushes), root_(cleanPath(root)) {}

void InstallTransaction::changed(std::string folder) { changed_.insert(std::move(folder)); }

void InstallTransaction::forgetWithin(std::string_view top) {
  const std::string clean = cleanPath(top);
  std::erase_if(changed_, [&clean](const std::string& folder) { return within(folder, clean); });
}

Result<void> InstallTransaction::makeDirs(std::string_view path, mode_t mode) {
  // The folders that are not there yet; each one made is a new entry in the
  // folder above it.
  std::vector<std::string> missing;
  for (std::string step = cleanPath(path); !exists(step);) {
    std::string up = parentPath(step);
    missing.push_back(std::move(step));
    if (up == missing.back()) break;
    step = std::move(up);
  }
  if (auto made = virelune::makeDirs(path, mode); !made) return made;
  for (const std::string& folder : missing) changed(parentPath(folder));
  return {};
}

Result<void> InstallTransaction::rename(std::string_view from, std::string_view to) {
  if (auto renamed = renamePath(from, to); !renamed) return renamed;
  // A folder that changed inside the moved tree is now found below `to`.
  const std::string source = cleanPath(from);
  const std::string target = cleanPath(to);
  forgetWithin(target);
  std::vector<std::string> moved;
  for (auto folder = changed_.begin(); folder != changed_.end();) {
    if (within(*folder, source)) {
      moved.push_back(target + folder->substr(source.size()));
      folder = changed_.erase(folder);
    } else {
      ++folder;
    }
  }
  for (std::string& folder : moved) changed(std::move(folder));
  changed(parentPath(source));
  changed(parentPath(target));
  return {};
}

Result<void> InstallTransaction::removeTree(std::string_view path) {
  Result<void> removed = virelune::removeTree(path);
  forgetWithin(path);
  return removed;
}

Result<void> InstallTransaction::removeEntry(std::string_view path) {
  Result<void> removed = virelune::removeEntry(path);
  forgetWithin(path);
  return removed;
}

Result<void> InstallTransaction::resetDir(std::string_view path) {
  // exists() follows links: a dangling link counts as absent and stays, and
  // makeDirs then reports the name as taken.
  if (exists(path)) {
    if (auto removed = removeTree(path); !removed) return removed;
  }
  return makeDirs(path, 0755);
}

void InstallTransaction::wroteFile(FileHandle file) {
  changed(parentPath(file.path()));
  flushes_.flushFile(std::move(file));
}

Result<void> InstallTransaction::placeFile(std::string_view path, std::string_view content, mode_t mode) {
  const std::string temporary = std::string(path) + ".tmp";
  Result<FileHandle> file = createFresh(temporary, O_WRONLY, mode);
  if (!file) return std::unexpected(file.error());
  bool placed = false;
  ScopeGuard dropTemporary([&] {
    if (!placed) (void)removeEntry(temporary);
  });
  if (auto wrote = writeAll(*file, content); !wrote) return wrote;
  // On the disk before the rename that gives it its name.
  flushes_.flushFile(std::move(*file));
  if (auto flushed = flushes_.wait(); !flushed) return flushed;
  if (auto renamed = rename(temporary, path); !renamed) return renamed;
  placed = true;
  return {};
}

void InstallTransaction::touched(std::string_view folder) { changed(cleanPath(folder)); }

Result<void> InstallTransaction::flushFilesIn(std::string_view dir) {
  if (!exists(dir)) return {};
  Result<std::vector<DirEntry>> entries = listDir(dir);
  if (!entries) return std::unexpected(entries.error());
  for (const DirEntry& entry : *entries) {
    if (entry.type != EntryType::regular) continue;
    Result<FileHandle> file = openFile(joinPath({dir, entry.name}), O_RDONLY | O_NONBLOCK, 0);
    if (!file) return std::unexpected(file.error());
    flushes_.flushFile(std::move(*file));
  }
  return flushes_.wait();
}

Result<void> InstallTransaction::flushWithin(std::string_view top) {
  const std::string clean = cleanPath(top);
  for (auto folder = changed_.begin(); folder != changed_.end();) {
    if (within(*folder, clean)) {
      flushes_.flushFolder(*folder);
      folder = changed_.erase(folder);
    } else {
      ++folder;
    }
  }
  return flushes_.wait();
}

Result<void> InstallTransaction::barrierOn(std::string_view path) {
  // Never waits on a FIFO standing where a file or folder was expected.
  Result<FileHandle> file = openFile(path, O_RDONLY | O_NONBLOCK, 0);
  if (!file) return std::unexpected(file.error());
  return flushes_.barrier(*file);
}

Result<void> InstallTransaction::replaceWithBackup(std::string_view installed, const std::optional<StagedCopy>& staged,
                                                   std::string_view backup) {
  if (!staged) {
    if (auto reset = resetDir(backup); !reset) return reset;
    if (exists(installed)) {
      // A rename onto a folder fails even when it is empty, so the empty
      // backup folder made above gives way to the installed copy.
      (void)removeTree(backup);
      if (!rename(installed, backup)) (void)removeTree(installed);
    }
    noteWorkedIn(installed, backup);
    return {};
  }

  // On the medium, past the drive's cache, before anything installed moves:
  // a power cut after the rename below must find the whole staged copy.
  if (auto flushed = flushWithin(staged->path); !flushed) return flushed;
  if (auto synced = barrierOn(staged->path); !synced) return synced;

  const std::string backupFolder = parentPath(backup);
  if (staged->kind == StagedCopy::tree) {
    // The tree's backup folder is its own: whatever it held goes.
    if (auto reset = resetDir(backupFolder); !reset) return reset;
  } else {
    // The copy shares its backup folder; only its own backup goes.
    if (auto made = makeDirs(backupFolder, 0755); !made) return made;
    if (exists(backup)) (void)(staged->kind == StagedCopy::file ? removeEntry(backup) : removeTree(backup));
  }
  // Best effort: the rename below then fails on a tree that could not move
  // aside, and replaces a file in place.
  if (exists(installed)) (void)rename(installed, backup);
  if (auto moved = rename(staged->path, installed); !moved) return moved;
  committed_ = true;
  noteWorkedIn(installed, backup);
  return {};
}

Result<void> InstallTransaction::replaceInPlace(std::string_view installed, const StagedCopy& staged) {
  if (auto flushed = flushWithin(staged.path); !flushed) return flushed;
  if (auto synced = barrierOn(staged.path); !synced) return synced;
  // A rename replaces a file or a link as one entry, never a folder.
  if (entryType(installed) == EntryType::directory) {
    if (auto removed = removeTree(installed); !removed) return removed;
  }
  if (auto moved = rename(staged.path, installed); !moved) return moved;
  committed_ = true;
  return {};
}

void InstallTransaction::noteWorkedIn(std::string_view installed, std::string_view backup) {
  // A best-effort step that failed may still have changed its folder (a
  // removal that stopped halfway), and a folder that refuses flushes must
  // fail the update rather than pass unnoticed: the two folders a
  // replacement works in are flushed whatever its steps did.
  changed(parentPath(installed));
  changed(parentPath(backup));
}

Result<void> InstallTransaction::finish() {
  const bool barrierDue = !committed_;
  for (const std::string& folder : changed_) {
    if (!(barrierDue && folder == root_)) flushes_.flushFolder(folder);
  }
  changed_.clear();
  if (auto flushed = flushes_.wait(); !flushed) return flushed;
  if (barrierDue) return barrierOn(root_);
  return {};
}

}  // namespace virelune
