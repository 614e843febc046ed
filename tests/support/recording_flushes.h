#pragma once
// A flush sink for tests: it flushes for real, on the caller's thread, and
// records every flush and barrier it is asked for in that order, so a test
// sees what no trace of the system calls shows on Linux (where a barrier is
// one more fsync). A planted failure takes the place of one path's flush.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/flush_sink.h"

namespace virelune::testing {

struct FlushEvent {
  enum Kind { file, folder, barrier };
  Kind kind;
  std::string path;
  bool operator==(const FlushEvent&) const = default;
};

// "file <path>", "folder <path>" or "barrier <path>".
std::string show(const FlushEvent& event);

class RecordingFlushes final : public FlushSink {
 public:
  // The flush (or barrier) of `path` fails with "fsync <path>: <reason of
  // `error`>" instead of reaching the disk.
  void failOn(std::string path, int error);
  // Called with the path of each barrier before it is issued, to look at the
  // disk as it stands at that moment.
  void onBarrier(std::function<void(const std::string&)> look) { onBarrier_ = std::move(look); }

  void flushFile(FileHandle file) override;
  void flushFolder(std::string path) override;
  [[nodiscard]] Result<void> wait() override;
  [[nodiscard]] Result<void> barrier(const FileHandle& file) override;

  const std::vector<FlushEvent>& events() const { return events_; }
  // The paths of the barriers, in order.
  std::vector<std::string> barriers() const;

 private:
  Result<void> planted(const std::string& path) const;
  void note(Result<void> result);

  std::vector<FlushEvent> events_;
  std::map<std::string, int> failures_;
  std::optional<Error> firstFailure_;
  std::function<void(const std::string&)> onBarrier_;
};

}  // namespace virelune::testing
