#pragma once
// The publisher's signature over the manifest: a detached minisign signature
// (the ".minisig" file the standard `minisign` tool writes), checked against
// public keys built into the launcher. A manifest it accepts can only have
// come from whoever holds one of those keys, whatever the file host serves.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace virelune {

// A minisign public key: the id that signatures name it by, and the Ed25519
// key itself.
struct FeedPublicKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads the base64 line of a "minisign.pub" file (white space around it is
// ignored). Fails with "invalid public key: <why>".
Result<FeedPublicKey> parsePublicKey(std::string_view line);

// The key id the way minisign prints it: upper-case hex digits of the id
// read as a little-endian number, without leading zeros.
std::string keyIdText(const std::array<std::uint8_t, 8>& id);

// What an accepted signature tells.
struct AcceptedSignature {
  std::string keyId;           // the signing key's id, as keyIdText gives it
  std::string trustedComment;  // the signed comment, without its "trusted comment: " label
  std::uint64_t timestamp = 0; // its "timestamp:" field
};

// Checks the text of a ".minisig" file, `minisig`, against the signed bytes
// `text`: the signature must name one of `keys` by its id, verify over `text`
// (signed whole in the legacy form "Ed", or through its BLAKE2b-512 hash in
// the prehashed form "ED"), and its global signature must verify over the
// signature and the trusted comment. The trusted comment must hold a field
// "timestamp:<decimal>" (fields are separated by tabs, as minisign writes
// them) that is not below `lastAccepted`; an equal one passes, so the same
// manifest is accepted run after run.
//
// Every failure reads "manifest signature: <cause>", the cause being one of
// "malformed (<what>)", "unknown key id <id>", "does not verify", "does not
// verify (trusted comment)", "no timestamp in the trusted comment" and
// "older than the last accepted (<timestamp> < <last>)".
Result<AcceptedSignature> verifyManifestSignature(std::string_view text, std::string_view minisig,
                                                  std::span<const FeedPublicKey> keys,
                                                  std::optional<std::uint64_t> lastAccepted);

}  // namespace virelune
