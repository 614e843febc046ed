#pragma once
// One release: a release folder made into the tree to upload (archives,
// pins, sizes, a patch, the manifest, its signature), and that tree checked
// as the launcher would read it.

#include <cstdint>
#include <optional>
#include <string>

#include "base/cancel_flag.h"
#include "base/console.h"
#include "base/error.h"

namespace virelune {

struct PublishOptions {
  std::string release;  // holds Virelune.app/, Audio/, Game.rgssad, any of them
  std::string baseURL;  // https, ending in "/": where `out` is served
  std::string out;      // empty or absent
  std::optional<std::string> setupVersion;
  std::optional<std::string> audioVersion;
  std::optional<std::string> gameVersion;
  std::string previous;   // the release before's `out`; empty for none
  std::string secretKey;  // minisign's secret key file; empty: unsigned
  std::string publicKey;  // the .pub file the check verifies with; empty: none
  bool check = false;
  // SOURCE_DATE_EPOCH, as given; the archives' time when set.
  std::optional<std::string> sourceDateEpoch;
  std::int64_t now = 0;  // seconds since the epoch, for the manifest's comment
  unsigned threads = 1;
  ConsoleSink progress = writeConsole;
  // Raised (by a signal handler) to stop the run: it then fails with
  // "interrupted" and, like every failure before the files are in place,
  // leaves `out` as it was found.
  const CancelFlag* cancel = nullptr;
};

struct PublishOutcome {
  bool checked = false;
  bool checkFailed = false;
};

// Writes the tree into `options.out`. Every refusal (the arguments, the
// release's contents, a changed component without a new version) fails
// before anything stands under a final name, and `out` is left as it was
// found; so does any other failure while the files are written.
Result<PublishOutcome> publishRelease(const PublishOptions& options);

}  // namespace virelune
