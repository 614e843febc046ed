#pragma once
// Signs feeds in tests the way a publisher does: with the real `minisign`
// tool and a key pair it makes for the occasion, in a temporary folder, so
// no secret key is ever kept in the repository.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace virelune::testing {

struct SignOptions {
  // minisign's legacy form ("Ed": the file itself is signed) instead of its
  // default prehashed form ("ED": its BLAKE2b-512 hash is).
  bool legacy = false;
  // The trusted comment; minisign's own ("timestamp:<now>\tfile:<fileName>
  // \thashed") when absent.
  std::optional<std::string> trustedComment;
  // The name of the file signed, which minisign's own trusted comment gives.
  std::string fileName = "patchmanifest.txt";
};

class FeedSigner {
 public:
  // Makes a new key pair (minisign -G -W: no password).
  FeedSigner();
  // Signs with the existing unencrypted secret key `secretKeyFile`.
  explicit FeedSigner(std::string secretKeyFile);
  FeedSigner(const FeedSigner&) = delete;
  FeedSigner& operator=(const FeedSigner&) = delete;

  // The base64 line of the public key, as the launcher's build takes it;
  // empty for a signer made from a secret key alone.
  const std::string& publicKeyLine() const { return publicKeyLine_; }
  // The key id as minisign prints it in the public key's comment.
  const std::string& keyId() const { return keyId_; }

  // The text of the ".minisig" file that minisign -S writes for `content`.
  // Throws when minisign fails.
  std::string sign(std::string_view content, const SignOptions& options = {}) const;
  // Likewise for the content that `next` returns, a part each call until an
  // empty one, handed to minisign through a pipe: content far larger than
  // memory is signed without being held or written anywhere. minisign's own
  // trusted comment would name the file "stdin": give one.
  std::string sign(const std::function<std::string()>& next, const SignOptions& options = {}) const;

 private:
  TempDir dir_;
  std::string secretKeyFile_;
  std::string publicKeyLine_;
  std::string keyId_;
};

// Runs minisign with `args`, its output into `log` and its standard input
// from `input` (the null device when -1); throws with that output when it
// does not succeed.
void runMinisign(const std::vector<std::string>& args, const std::string& log, int input = -1);

}  // namespace virelune::testing
