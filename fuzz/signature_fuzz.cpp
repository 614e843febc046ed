// The manifest's signature file and the public key on arbitrary bytes: what
// the launcher reads before it knows whether anything is signed. An input is
// taken one of two ways, cut into parts at NUL bytes (the last part keeps any
// further ones).
//
// As served, when it does not start with a NUL byte: a ".minisig" text, a
// public key line, the signed text and the last accepted timestamp. A key
// that parses is the base64 of "Ed", an 8-byte id and a 32-byte key, and
// exactly the line given; its id is printed as its little-endian number. A
// signature that is accepted names one of the keys, its lines 2 and 4 are
// the base64 of the fixed sizes, and it gives back its own trusted comment
// and that comment's timestamp, not below the last accepted one.
//
// Signed here, after a leading NUL byte: a text, a trusted comment, an
// untrusted comment, the last accepted timestamp and an edit. The harness
// signs the text with its own key as minisign signs by default (prehashed),
// and that signature is accepted exactly when the trusted comment's
// timestamp, by the rules, is there and not below the last accepted one.
// With the edit applied to the text or to the ".minisig" first, a signature
// that is still accepted kept its text, its signature lines and its trusted
// comment: only the untrusted comment and line ends may have changed.

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "metadata/manifest_signature.h"
#include "plain_text.h"
#include "sandbox.h"

namespace virelune::fuzzing {
namespace {

constexpr std::string_view untrustedLabel = "untrusted comment: ";
constexpr std::string_view trustedLabel = "trusted comment: ";
constexpr std::string_view failurePrefix = "manifest signature: ";
// The largest ".minisig" whose acceptance is predicted here: a bigger one is
// no signature file a publisher writes, and may be refused for its size.
constexpr std::size_t largestPredicted = 64 * 1024;

// The harness's own key pair, made from a fixed seed so that a finding
// replays.
struct SigningKey {
  FeedPublicKey publicKey;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
};

const SigningKey& signingKey() {
  static const SigningKey key = [] {
    check(sodium_init() >= 0, "libsodium starts");
    SigningKey made;
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    check(crypto_sign_seed_keypair(made.publicKey.key.data(), made.secret.data(), seed.data()) == 0,
          "the harness's key pair can be made");
    made.publicKey.id = {0x56, 0x49, 0x52, 0x45, 0x4c, 0x55, 0x4e, 0x45};
    return made;
  }();
  return key;
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// Standard base64 with padding, the whole of `text`; nothing when it is not.
// libsodium's decoder alone would take any byte from 0x80 up for "/".
std::optional<std::string> unbase64(std::string_view text) {
  const auto digit = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  };
  if (!std::ranges::all_of(text, digit)) return std::nullopt;
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string_view bytesOf(const auto& array) { return {reinterpret_cast<const char*>(array.data()), array.size()}; }

std::string signature(std::string_view message) {
  std::string out(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(out.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       signingKey().secret.data());
  return out;
}

// The ".minisig" text minisign writes for `text` with these comments, in its
// default form: the key signs the BLAKE2b-512 hash of the text, and the
// global signature covers that signature and the trusted comment.
std::string signedHere(std::string_view text, std::string_view trusted, std::string_view untrusted) {
  std::string hash(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(),
                     reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0);
  const std::string textSignature = signature(hash);
  const std::string line2 = base64("ED" + std::string(bytesOf(signingKey().publicKey.id)) + textSignature);
  const std::string line4 = base64(signature(textSignature + std::string(trusted)));
  return std::string(untrustedLabel) + std::string(untrusted) + "\n" + line2 + "\n" + std::string(trustedLabel) +
         std::string(trusted) + "\n" + line4 + "\n";
}

// The lines of a ".minisig" as its format cuts them: at line feeds, each
// without one carriage return before its line feed.
std::vector<std::string_view> signatureLines(std::string_view file) {
  std::vector<std::string_view> lines = split(file, '\n');
  for (std::string_view& line : lines) {
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return lines;
}

// `text` cut at its first `count - 1` NUL bytes: the last part keeps any
// further ones.
std::vector<std::string_view> cutAtNul(std::string_view text, std::size_t count) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    const std::size_t at = text.find('\0');
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  out.push_back(text);
  return out;
}

// Whether one of a trusted comment's tab-separated fields starts with
// `label`.
bool hasField(std::string_view comment, std::string_view label) {
  return std::ranges::any_of(split(comment, '\t'), [&](std::string_view field) { return field.starts_with(label); });
}

// The timestamp the rules find in a trusted comment: the value of its first
// field labelled "timestamp:", when that is a run of decimal digits that
// fits in 64 bits.
std::optional<std::uint64_t> timestampByTheRules(std::string_view comment) {
  for (const std::string_view field : split(comment, '\t')) {
    if (!field.starts_with("timestamp:")) continue;
    const std::string_view digits = field.substr(10);
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return {};
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size()) return {};
    return value;
  }
  return {};
}

// The id as minisign prints it: its little-endian number in upper-case hex,
// without leading zeros.
void checkKeyIdText(const std::array<std::uint8_t, 8>& id) {
  const std::string text = keyIdText(id);
  check(!text.empty() && text.size() <= 16, "a key id prints as 1 to 16 digits");
  check(text == "0" || text.front() != '0', "a key id prints without leading zeros");
  check(std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }),
        "a key id prints in upper-case hex");
  std::uint64_t printed = 0;
  std::from_chars(text.data(), text.data() + text.size(), printed, 16);
  std::uint64_t value = 0;
  for (std::size_t i = id.size(); i-- > 0;) value = value << 8 | id[i];
  check(printed == value, "a key id prints as its little-endian number");
}

void checkPublicKey(std::string_view line, const Result<FeedPublicKey>& key) {
  if (!key) {
    check(key.error().message.starts_with("invalid public key: "), "a refused key says so");
    return;
  }
  const std::string bytes = "Ed" + std::string(bytesOf(key->id)) + std::string(bytesOf(key->key));
  check(base64(bytes) == trimSpace(line), "a parsed key is the base64 of \"Ed\", its id and its key: the line given");
  checkKeyIdText(key->id);
}

// The check as the launcher makes it: the text hashed as it is received,
// under the launcher's manifest name, against a floor that holds no hash
// (so an equal timestamp passes, whatever the text).
Result<AcceptedSignature> verify(std::string_view text, std::string_view minisig, std::span<const FeedPublicKey> keys,
                                 std::optional<std::uint64_t> lastAccepted) {
  ManifestHasher hasher;
  hasher.update(text);
  const SignedManifest manifest{hasher.finish(), "patchmanifest.txt"};
  std::optional<ManifestFloor> floor;
  if (lastAccepted) floor = ManifestFloor{*lastAccepted, {}};
  return verifyManifestSignature(manifest, minisig, keys, floor);
}

void checkRefusal(const Result<AcceptedSignature>& accepted) {
  check(accepted.error().message.starts_with(failurePrefix), "a refused signature says \"manifest signature: \"");
}

// What holds for any accepted signature: the sizes of its lines, the key it
// names, and what it gives back.
void checkAccepted(std::string_view minisig, std::span<const FeedPublicKey> keys,
                   std::optional<std::uint64_t> lastAccepted, const AcceptedSignature& accepted) {
  const std::vector<std::string_view> lines = signatureLines(minisig);
  check(lines.size() >= 4 && lines[0].starts_with(untrustedLabel) && lines[2].starts_with(trustedLabel),
        "an accepted signature has its two comment lines");
  const std::optional<std::string> line2 = unbase64(lines[1]);
  const std::optional<std::string> line4 = unbase64(lines[3]);
  check(line2 && line2->size() == 2 + 8 + crypto_sign_BYTES, "an accepted signature line is 74 bytes of base64");
  check(line4 && line4->size() == crypto_sign_BYTES, "an accepted global signature is 64 bytes of base64");
  check(line2->starts_with("ED"), "an accepted signature is of the prehashed Ed25519 form");
  const std::string_view id = std::string_view(*line2).substr(2, 8);
  const auto key = std::ranges::find_if(keys, [&](const FeedPublicKey& k) { return bytesOf(k.id) == id; });
  check(key != keys.end() && accepted.keyId == keyIdText(key->id), "an accepted signature names one of the keys");
  for (std::size_t i = 4; i < lines.size(); ++i) {
    check(lines[i].find_first_not_of('\r') == std::string_view::npos, "only line ends follow the fourth line");
  }
  const std::string_view comment = lines[2].substr(trustedLabel.size());
  check(accepted.trustedComment == comment, "the trusted comment given back is the signed one");
  check(timestampByTheRules(comment) == accepted.timestamp, "the timestamp given back is the comment's");
  check(!lastAccepted || accepted.timestamp >= *lastAccepted, "an accepted timestamp is not below the last one");
}

void asServed(const std::vector<std::string_view>& parts) {
  const std::string_view minisig = parts[0];
  const std::string_view keyLine = parts.size() > 1 ? parts[1] : std::string_view();
  const std::string_view text = parts.size() > 2 ? parts[2] : std::string_view();
  const std::optional<std::uint64_t> lastAccepted = parts.size() > 3 ? parseDecimal(parts[3]) : std::nullopt;

  const Result<FeedPublicKey> parsed = parsePublicKey(keyLine);
  checkPublicKey(keyLine, parsed);
  std::vector<FeedPublicKey> keys = {signingKey().publicKey};
  if (parsed) keys.push_back(*parsed);
  const Result<AcceptedSignature> accepted = verify(text, minisig, keys, lastAccepted);
  if (accepted) {
    checkAccepted(minisig, keys, lastAccepted, *accepted);
  } else {
    checkRefusal(accepted);
  }
}

// `edit` applied to one of `text` and `minisig`: its first byte picks which
// (even: the text), the next two give a position, and the rest replaces as
// many bytes from there, or, when there is no rest, one byte is removed.
void applyEdit(std::string_view edit, std::string& text, std::string& minisig) {
  std::string& target = static_cast<std::uint8_t>(edit[0]) % 2 == 0 ? text : minisig;
  std::size_t at = 0;
  if (edit.size() > 1) at = static_cast<std::uint8_t>(edit[1]);
  if (edit.size() > 2) at |= static_cast<std::size_t>(static_cast<std::uint8_t>(edit[2])) << 8;
  at %= target.size() + 1;
  const std::string_view replacement = edit.size() > 3 ? edit.substr(3) : std::string_view();
  if (replacement.empty()) {
    if (at < target.size()) target.erase(at, 1);
  } else {
    target.replace(at, std::min(replacement.size(), target.size() - at), replacement);
  }
}

void signedHereAndEdited(const std::vector<std::string_view>& parts) {
  const std::string_view text = parts[0];
  const std::string_view trusted = parts.size() > 1 ? parts[1] : std::string_view();
  const std::string_view untrusted = parts.size() > 2 ? parts[2] : std::string_view();
  const std::optional<std::uint64_t> lastAccepted = parts.size() > 3 ? parseDecimal(parts[3]) : std::nullopt;
  const std::string_view edit = parts.size() > 4 ? parts[4] : std::string_view();
  // A comment is one line: a line feed in either, or a carriage return that
  // the line end would take from the trusted one, makes another file.
  if (trusted.find('\n') != std::string_view::npos || trusted.ends_with('\r') ||
      untrusted.find('\n') != std::string_view::npos) {
    return;
  }
  const std::string minisig = signedHere(text, trusted, untrusted);
  const std::array keys = {signingKey().publicKey};

  const Result<AcceptedSignature> accepted = verify(text, minisig, keys, lastAccepted);
  if (accepted) {
    checkAccepted(minisig, keys, lastAccepted, *accepted);
  } else {
    checkRefusal(accepted);
  }
  // Which file a signature is for is checked apart from its form; a comment
  // that names one is left to that rule.
  if (minisig.size() <= largestPredicted && !hasField(trusted, "file:")) {
    const std::optional<std::uint64_t> timestamp = timestampByTheRules(trusted);
    const bool due = timestamp && (!lastAccepted || *timestamp >= *lastAccepted);
    check(accepted.has_value() == due, "a good signature is accepted exactly when its timestamp is due");
    if (!timestamp) {
      check(accepted.error().message == "manifest signature: no timestamp in the trusted comment",
            "a comment without a timestamp is refused for that");
    }
  }

  if (edit.empty()) return;
  std::string editedText(text);
  std::string editedMinisig = minisig;
  applyEdit(edit, editedText, editedMinisig);
  const Result<AcceptedSignature> after = verify(editedText, editedMinisig, keys, lastAccepted);
  if (!after) {
    checkRefusal(after);
    return;
  }
  checkAccepted(editedMinisig, keys, lastAccepted, *after);
  check(editedText == text, "a changed text is never accepted");
  const std::vector<std::string_view> before = signatureLines(minisig);
  const std::vector<std::string_view> edited = signatureLines(editedMinisig);
  for (std::size_t i = 1; i < 4; ++i) check(edited[i] == before[i], "a changed signature line is never accepted");
}

}  // namespace
}  // namespace virelune::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace virelune::fuzzing;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.starts_with('\0')) {
    signedHereAndEdited(cutAtNul(input.substr(1), 5));
  } else {
    asServed(cutAtNul(input, 4));
  }
  return 0;
}
