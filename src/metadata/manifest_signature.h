#pragma once
// The publisher's signature over the manifest: a detached minisign signature
// (the ".minisig" file the standard `minisign` tool writes), checked against
// public keys built into the launcher. A manifest it accepts can only have
// come from whoever holds one of those keys, whatever the file host serves.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "metadata/manifest_floor.h"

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

// The public key in the "minisign.pub" file at `path`: its second line,
// read as parsePublicKey reads it. Any file that can be read will do (a pipe
// such as "<(command)" too). Fails with the file system's error,
// "<path>: too large for a minisign public key file" (over 64 KiB),
// "<path>: no second line, where a minisign.pub holds the key", or
// "<path>: invalid public key: <why>".
Result<FeedPublicKey> readPublicKeyFile(const std::string& path);

// The key id the way minisign prints it: upper-case hex digits of the id
// read as a little-endian number, without leading zeros.
std::string keyIdText(const std::array<std::uint8_t, 8>& id);

// What an accepted signature tells.
struct AcceptedSignature {
  std::string keyId;            // the signing key's id, as keyIdText gives it
  std::string trustedComment;   // the signed comment, without its "trusted comment: " label
  std::uint64_t timestamp = 0;  // its "timestamp:" field
};

// The hashes of a manifest's bytes: BLAKE2b-512, which minisign's prehashed
// signature signs, and SHA-256, by which the floor tells one manifest from
// another.
struct ManifestDigest {
  std::array<std::uint8_t, 64> blake2b{};
  std::string sha256;  // 64 lower-case hex digits
};

// Takes both hashes of bytes fed in any number of pieces, so that a manifest
// can be checked as it streams in without being held whole.
class ManifestHasher {
 public:
  ManifestHasher();
  ~ManifestHasher();
  ManifestHasher(ManifestHasher&&) noexcept;
  ManifestHasher& operator=(ManifestHasher&&) noexcept;

  void update(std::string_view bytes);
  // The hashes of everything fed so far. The hasher is spent afterwards.
  ManifestDigest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The largest ".minisig" file read: four short lines take a few hundred
// bytes, so anything near this is not a signature.
inline constexpr std::size_t maxSignatureFileBytes = 64 * 1024;

// What a manifest's signature is checked against besides the keys.
struct SignedManifest {
  ManifestDigest digest;  // of the manifest's bytes as received
  // The last segment of the manifest URL's path ("patchmanifest.txt"),
  // which a "file:" field of the trusted comment must name.
  std::string fileName;
};

// Checks the text of a ".minisig" file, `minisig`, against the manifest
// whose hashes `manifest` holds: the signature must be of minisign's
// prehashed form "ED" (the legacy form "Ed" is refused: its global signature
// does not cover the algorithm tag, so an "ED" signature relabelled "Ed"
// would verify over the 64 bytes of a hash as if they were the manifest),
// name one of `keys` by its id, verify over the manifest's BLAKE2b-512 hash,
// and its global signature must verify over the signature and the trusted
// comment. A "file:<name>" field of the trusted comment (fields are
// separated by tabs, as minisign writes them) must name `manifest.fileName`;
// a comment without one passes. Its field "timestamp:<decimal>" must not be
// below `floor`'s, and an equal one passes only for the manifest the floor
// holds the hash of (any manifest when it holds none), so the same manifest
// is accepted run after run.
//
// Every failure reads "manifest signature: <cause>", the cause being one of
// "malformed (<what>)", "unknown key id <id>", "does not verify", "does not
// verify (trusted comment)", "signed for <name>", "no timestamp in the
// trusted comment", "older than the last accepted (<timestamp> < <last>)"
// and "same timestamp as the last accepted, other content".
Result<AcceptedSignature> verifyManifestSignature(const SignedManifest& manifest, std::string_view minisig,
                                                  std::span<const FeedPublicKey> keys,
                                                  const std::optional<ManifestFloor>& floor);

}  // namespace virelune
