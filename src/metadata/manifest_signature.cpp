#include "metadata/manifest_signature.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/text.h"

namespace virelune {
namespace {

constexpr std::string_view failurePrefix = "manifest signature: ";
constexpr std::string_view untrustedLabel = "untrusted comment: ";
constexpr std::string_view trustedLabel = "trusted comment: ";
constexpr std::string_view timestampLabel = "timestamp:";

// The decoded sizes: an algorithm tag of two bytes, the key id, then the key
// or the signature.
constexpr std::size_t tagSize = 2;
constexpr std::size_t idSize = 8;
constexpr std::size_t keySize = crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t signatureSize = crypto_sign_BYTES;
static_assert(keySize == 32 && signatureSize == 64);

std::unexpected<Error> refuse(std::string_view cause) { return fail(std::string(failurePrefix) + std::string(cause)); }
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
  bool prehashed = false;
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
  if (bytes[0] != 'E' || (bytes[1] != 'd' && bytes[1] != 'D')) return malformed("unknown signature algorithm");
  parsed.prehashed = bytes[1] == 'D';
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

// The first tab-separated field of `comment` labelled "timestamp:", when its
// value is a decimal number that fits.
std::optional<std::uint64_t> timestampIn(std::string_view comment) {
  while (true) {
    const std::size_t tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    if (field.starts_with(timestampLabel)) return parseDecimal(field.substr(timestampLabel.size()));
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
  constexpr std::string_view digits = "0123456789ABCDEF";
  std::string text;
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
    text.push_back(digits[*byte >> 4]);
    text.push_back(digits[*byte & 0xF]);
  }
  const std::size_t first = text.find_first_not_of('0');
  return first == std::string::npos ? "0" : text.substr(first);
}

Result<AcceptedSignature> verifyManifestSignature(std::string_view text, std::string_view minisig,
                                                  std::span<const FeedPublicKey> keys,
                                                  std::optional<std::uint64_t> lastAccepted) {
  // Safe to call again; it only prepares libsodium's internal choices.
  if (sodium_init() < 0) return refuse("the signature library cannot start");
  Result<SignatureFile> file = parseSignatureFile(minisig);
  if (!file) return std::unexpected(file.error());

  const auto key = std::ranges::find(keys, file->keyId, &FeedPublicKey::id);
  if (key == keys.end()) return refuse("unknown key id " + keyIdText(file->keyId));

  if (file->prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    if (crypto_generichash(hash.data(), hash.size(), asBytes(text).data(), text.size(), nullptr, 0) != 0 ||
        !verifies(file->signature, hash, key->key)) {
      return refuse("does not verify");
    }
  } else if (!verifies(file->signature, asBytes(text), key->key)) {
    return refuse("does not verify");
  }

  // The global signature binds the trusted comment to this signature.
  std::vector<std::uint8_t> global(file->signature.begin(), file->signature.end());
  const std::span<const std::uint8_t> comment = asBytes(file->trustedComment);
  global.insert(global.end(), comment.begin(), comment.end());
  if (!verifies(file->globalSignature, global, key->key)) return refuse("does not verify (trusted comment)");

  const std::optional<std::uint64_t> timestamp = timestampIn(file->trustedComment);
  if (!timestamp) return refuse("no timestamp in the trusted comment");
  if (lastAccepted && *timestamp < *lastAccepted) {
    return refuse("older than the last accepted (" + std::to_string(*timestamp) + " < " +
                  std::to_string(*lastAccepted) + ")");
  }
  return AcceptedSignature{keyIdText(key->id), std::string(file->trustedComment), *timestamp};
}

}  // namespace virelune
