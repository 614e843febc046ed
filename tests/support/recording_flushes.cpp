#include "support/recording_flushes.h"

#include <utility>

namespace virelune::testing {

std::string show(const FlushEvent& event) {
  switch (event.kind) {
    case FlushEvent::file:
      return "file " + event.path;
    case FlushEvent::folder:
      return "folder " + event.path;
    case FlushEvent::barrier:
      break;
  }
  return "barrier " + event.path;
}

void RecordingFlushes::failOn(std::string path, int error) { failures_[std::move(path)] = error; }

Result<void> RecordingFlushes::planted(const std::string& path) const {
  const auto found = failures_.find(path);
  if (found == failures_.end()) return {};
  return std::unexpected(systemError("fsync", path, found->second));
}

void RecordingFlushes::note(Result<void> result) {
  if (!result && !firstFailure_) firstFailure_ = result.error();
}

void RecordingFlushes::flushFile(FileHandle file) {
  events_.push_back({FlushEvent::file, file.path()});
  Result<void> result = planted(file.path());
  if (result) result = syncFile(file);
  (void)closeFile(file);
  note(std::move(result));
}

void RecordingFlushes::flushFolder(std::string path) {
  events_.push_back({FlushEvent::folder, path});
  Result<void> result = planted(path);
  if (result) result = syncPath(path);
  note(std::move(result));
}

Result<void> RecordingFlushes::wait() {
  if (firstFailure_) return std::unexpected(*firstFailure_);
  return {};
}

Result<void> RecordingFlushes::barrier(const FileHandle& file) {
  if (onBarrier_) onBarrier_(file.path());
  events_.push_back({FlushEvent::barrier, file.path()});
  if (auto failed = planted(file.path()); !failed) return failed;
  return syncThroughCache(file);
}

std::vector<std::string> RecordingFlushes::barriers() const {
  std::vector<std::string> paths;
  for (const FlushEvent& event : events_) {
    if (event.kind == FlushEvent::barrier) paths.push_back(event.path);
  }
  return paths;
}

}  // namespace virelune::testing
