#include "metadata/manifest_signature.h"

#include <fcntl.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "base/file_system.h"
#include "base/text.h"
#include "metadata/signature_failure.h"
#include "transfer/sha256.h"

namespace virelune {
namespace {

constexpr std::string_view untrustedLabel = "untrusted comment: ";
constexpr std::string_view trustedLabel = "trusted comment: ";
constexpr std::string_view timestampLabel = "timestamp:";
constexpr std::string_view fileLabel = "file:";

// The decoded sizes: an algorithm tag of two bytes, the key id, then the key
// or the signature.
constexpr std::size_t tagSize = 2;
constexpr std::size_t idSize = 8;
constexpr std::size_t keySize = crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t signatureSize = crypto_sign_BYTES;
static_assert(keySize == 32 && signatureSize == 64);

std::unexpected<Error> refuse(std::string_view cause) { return signatureFailure(cause); }
std::unexpected<Error> malformed(std::string_view what) { return refuse("malformed (" + std::string(what) + ")"); }

// Decodes standard base64 with padding that must come to exactly `size`
// bytes; nothing else may stand in `text`. libsodium's decoder takes every
// byte from 0x80 up for "/", so the alphabet is checked here first.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text, std::size_t size) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  if (text.find_first_not_of(alphabet) != std::string_view::npos) return std::nullopt;
  std::vector<std::uint8_t> out(size + 1);  // one spare byte: a longer input then fails the size check
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != size) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// The ".minisig" file, cut into its parts.
struct SignatureFile {
  std::string_view trustedComment;
  std::array<std::uint8_t, idSize> keyId{};
  std::array<std::uint8_t, signatureSize> signature{};
  std::array<std::uint8_t, signatureSize> globalSignature{};
};

// Splits off the next line: up to a line feed, less a carriage return before
// it (minisign on Windows may write one).
std::string_view nextLine(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

Result<SignatureFile> parseSignatureFile(std::string_view file) {
  SignatureFile parsed;
  std::string_view rest = file;
  const std::string_view untrusted = nextLine(rest);
  if (!untrusted.starts_with(untrustedLabel)) return malformed("line 1 is not an untrusted comment");

  const std::optional<std::vector<std::uint8_t>> signature =
      decodeBase64(nextLine(rest), tagSize + idSize + signatureSize);
  if (!signature) return malformed("line 2 is not a base64 signature");
  const std::uint8_t* bytes = signature->data();
  // Only the prehashed form, minisign's default. The legacy form signs the
  // file itself, and the global signature covers neither tag, so taking it
  // too would let an "ED" signature pass as "Ed" over the 64 bytes of the
  // hash it signed, read as a manifest.
  if (bytes[0] == 'E' && bytes[1] == 'd') return malformed("legacy signature; sign without -l");
  if (bytes[0] != 'E' || bytes[1] != 'D') return malformed("unknown signature algorithm");
  std::memcpy(parsed.keyId.data(), bytes + tagSize, idSize);
  std::memcpy(parsed.signature.data(), bytes + tagSize + idSize, signatureSize);

  const std::string_view trusted = nextLine(rest);
  if (!trusted.starts_with(trustedLabel)) return malformed("line 3 is not a trusted comment");
  parsed.trustedComment = trusted.substr(trustedLabel.size());

  const std::optional<std::vector<std::uint8_t>> global = decodeBase64(nextLine(rest), signatureSize);
  if (!global) return malformed("line 4 is not a base64 global signature");
  std::memcpy(parsed.globalSignature.data(), global->data(), signatureSize);

  // Nothing but line ends may follow.
  if (rest.find_first_not_of("\r\n") != std::string_view::npos) return malformed("text after line 4");
  return parsed;
}

// The value of the first tab-separated field of `comment` that starts with
// `label`, if any field does.
std::optional<std::string_view> fieldIn(std::string_view comment, std::string_view label) {
  while (true) {
    const std::size_t tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    if (field.starts_with(label)) return field.substr(label.size());
    if (tab == std::string_view::npos) return std::nullopt;
    comment.remove_prefix(tab + 1);
  }
}

bool verifies(const std::array<std::uint8_t, signatureSize>& signature, std::span<const std::uint8_t> message,
              const std::array<std::uint8_t, keySize>& key) {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<FeedPublicKey> parsePublicKey(std::string_view line) {
  const std::optional<std::vector<std::uint8_t>> bytes = decodeBase64(trimSpace(line), tagSize + idSize + keySize);
  if (!bytes) return fail("invalid public key: not the base64 line of a minisign public key");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail("invalid public key: not an Ed25519 key");
  FeedPublicKey key;
  std::memcpy(key.id.data(), bytes->data() + tagSize, idSize);
  std::memcpy(key.key.data(), bytes->data() + tagSize + idSize, keySize);
  return key;
}

std::string keyIdText(const std::array<std::uint8_t, 8>& id) {
  // minisign prints the id as a little-endian number in hex, without
  // leading zeros (as in the comment of the minisign.pub it writes).
  std::string text;
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) appendHex(text, *byte, true);
  const std::size_t first = text.find_first_not_of('0');
  return first == std::string::npos ? "0" : text.substr(first);
}

struct ManifestHasher::State {
  crypto_generichash_state blake2b;
  Sha256 sha256;
};

ManifestHasher::ManifestHasher() : state_(std::make_unique<State>()) {
  // BLAKE2b cannot fail with a valid output size and no key. sodium_init
  // only picks the fastest implementation (without it, the portable one
  // hashes the same) and is safe to call again.
  [[maybe_unused]] const int started = sodium_init();
  (void)crypto_generichash_init(&state_->blake2b, nullptr, 0, crypto_generichash_BYTES_MAX);
}

ManifestHasher::~ManifestHasher() = default;
ManifestHasher::ManifestHasher(ManifestHasher&&) noexcept = default;
ManifestHasher& ManifestHasher::operator=(ManifestHasher&&) noexcept = default;

void ManifestHasher::update(std::string_view bytes) {
  (void)crypto_generichash_update(&state_->blake2b, asBytes(bytes).data(), bytes.size());
  state_->sha256.update(bytes);
}

ManifestDigest ManifestHasher::finish() {
  ManifestDigest digest;
  static_assert(std::tuple_size_v<decltype(digest.blake2b)> == crypto_generichash_BYTES_MAX);
  (void)crypto_generichash_final(&state_->blake2b, digest.blake2b.data(), digest.blake2b.size());
  digest.sha256 = toHex(state_->sha256.finish());
  return digest;
}

Result<AcceptedSignature> verifyManifestSignature(const SignedManifest& manifest, std::string_view minisig,
                                                  std::span<const FeedPublicKey> keys,
                                                  const std::optional<ManifestFloor>& floor) {
  // Safe to call again; it only prepares libsodium's internal choices.
  if (sodium_init() < 0) return refuse("the signature library cannot start");
  Result<SignatureFile> file = parseSignatureFile(minisig);
  if (!file) return std::unexpected(file.error());

  const auto key = std::ranges::find(keys, file->keyId, &FeedPublicKey::id);
  if (key == keys.end()) return refuse("unknown key id " + keyIdText(file->keyId));

  if (!verifies(file->signature, manifest.digest.blake2b, key->key)) return refuse("does not verify");

  // The global signature binds the trusted comment to this signature.
  std::vector<std::uint8_t> global(file->signature.begin(), file->signature.end());
  const std::span<const std::uint8_t> comment = asBytes(file->trustedComment);
  global.insert(global.end(), comment.begin(), comment.end());
  if (!verifies(file->globalSignature, global, key->key)) return refuse("does not verify (trusted comment)");

  // minisign names the file it signed; one key may sign several feeds (a
  // beta feed, another game's), and a signature for one of them is not one
  // for this manifest.
  if (const std::optional<std::string_view> name = fieldIn(file->trustedComment, fileLabel);
      name && *name != manifest.fileName) {
    return refuse("signed for " + std::string(*name));
  }

  const std::optional<std::string_view> timestampField = fieldIn(file->trustedComment, timestampLabel);
  const std::optional<std::uint64_t> timestamp = timestampField ? parseDecimal(*timestampField) : std::nullopt;
  if (!timestamp) return refuse("no timestamp in the trusted comment");
  if (floor && *timestamp < floor->timestamp) {
    return refuse("older than the last accepted (" + std::to_string(*timestamp) + " < " +
                  std::to_string(floor->timestamp) + ")");
  }
  // The same second may sign only the same manifest: otherwise a host could
  // serve, at the floor's own timestamp, another manifest signed then.
  if (floor && *timestamp == floor->timestamp && !floor->sha256.empty() && floor->sha256 != manifest.digest.sha256) {
    return refuse("same timestamp as the last accepted, other content");
  }
  return AcceptedSignature{keyIdText(key->id), std::string(file->trustedComment), *timestamp};
}

// A minisign.pub file is small: an untrusted comment, then the key's line.
constexpr std::size_t publicKeyFileLimit = 64 * 1024;

Result<FeedPublicKey> readPublicKeyFile(const std::string& path) {
  Result<FileHandle> file = openFile(path, O_RDONLY | O_CLOEXEC, 0);
  if (!file) return std::unexpected(file.error());
  const Result<std::string> read = readAtMost(*file, publicKeyFileLimit);
  if (!read) return std::unexpected(read.error());
  if (read->size() > publicKeyFileLimit) return fail(path + ": too large for a minisign public key file");
  const std::string& text = *read;
  const std::size_t firstEnd = text.find('\n');
  std::string_view second = firstEnd == std::string::npos ? "" : std::string_view(text).substr(firstEnd + 1);
  second = second.substr(0, second.find('\n'));
  if (second.find_first_not_of(" \t\r") == std::string_view::npos) {
    return fail(path + ": no second line, where a minisign.pub holds the key");
  }
  Result<FeedPublicKey> key = parsePublicKey(second);
  if (!key) return fail(path + ": " + key.error().message);
  return key;
}

}  // namespace virelune
