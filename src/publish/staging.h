#pragma once
// The files of a release's tree written under temporary names, and put in
// place together once all are written.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel_flag.h"
#include "base/error.h"
#include "publish/zip_writer.h"

namespace virelune {

// The files of the tree being made: each written under a temporary name
// beside its final one, and renamed into place only once every file is
// written. Until then nothing stands under a final name, and dropping the
// staging removes all it made: `out` is then as it was found (empty, or
// absent).
class Staging {
 public:
  Staging(std::string out, bool madeOut) : out_(std::move(out)), madeOut_(madeOut) {}
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // The temporary name of the file that is to be `relative` below `out`.
  Result<std::string> place(std::string_view relative);
  // Drops the file placed at `temporary`: it is removed, and not renamed.
  void forget(const std::string& temporary);
  // Each file flushed and renamed into place, in the order placed, then the
  // folders flushed.
  Result<void> commit();
  const std::string& out() const { return out_; }

 private:
  std::string out_;
  bool madeOut_;
  bool committed_ = false;
  std::vector<std::pair<std::string, std::string>> renames_;
};

// Copies the file at `from` to `to` (created exclusively, 0644), hashing it.
Result<WrittenFile> copyHashed(const std::string& from, const std::string& to, const CancelFlag* cancel);

}  // namespace virelune
