// The manifest's signature, fetched and checked as a launcher built with feed
// keys does: real minisign signatures made with throwaway keys, served over
// loopback TLS next to the manifest.

#include "metadata/manifest_signature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_system.h"
#include "metadata/manifest.h"
#include "metadata/manifest_fetch.h"
#include "support/feed_signer.h"
#include "support/https_fixture.h"
#include "support/printable.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"
#include "transfer/download_string.h"
#include "transfer/sha256.h"

namespace virelune {
namespace {

using testing::FeedSigner;
using testing::readFile;
using testing::reply;
using testing::SignOptions;
using testing::writeFile;

const std::string manifestPath = "/vesk/0_manifest/patchmanifest.txt";
// Tests pass just the manifest's URL to fetchManifest. The signature is requested at the same URL
// with ".minisig" added, so it must be served under this path.
const std::string signaturePath = manifestPath + ".minisig";
// The table below cuts this text by position: its first 15 bytes are "setup_mac|1.4.0", which one
// case replaces with "setup_mac|1.4.1". The final line feed is signed too, and dropping it alone
// breaks the signature.
const std::string manifestText =
    "setup_mac|1.4.0|https://cdn.example/Virelune-mac.zip|sha256:"
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n"
    "game|17|https://cdn.example/Game.rgssad\n";

// A trusted comment as minisign writes it, with the timestamp of our choice.
SignOptions at(std::uint64_t timestamp, bool legacy = false) {
  // Tabs separate the fields, so at(1000) gives "timestamp:1000", "file:patchmanifest.txt" and
  // "hashed". The timestamp is found only at the start of a field, which cases in the table check
  // with other comments.
  return {legacy, "timestamp:" + std::to_string(timestamp) + "\tfile:patchmanifest.txt\thashed"};
}

// The .minisig text with line `number` (from 1) replaced by `line`.
std::string withLine(const std::string& minisig, int number, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < minisig.size()) {
    const std::size_t end = minisig.find('\n', start);
    // For a last line without a line feed `end` is npos. The length is then larger than what is
    // left, so substr takes the rest, and the next statement ends the loop.
    lines.push_back(minisig.substr(start, end - start));
    start = end == std::string::npos ? minisig.size() : end + 1;
  }
  // at() throws for a line the text does not have, so a wrong number in a case stops the test
  // instead of writing outside the vector.
  lines.at(static_cast<std::size_t>(number - 1)) = line;
  std::string out;
  // Each line gets a line feed, so the result ends with one even if the input did not.
  for (const std::string& each : lines) out += each + "\n";
  return out;
}

// Line `number` of the .minisig text.
std::string lineOf(const std::string& minisig, int number) {
  std::size_t start = 0;
  for (int i = 1; i < number; ++i) start = minisig.find('\n', start) + 1;
  return minisig.substr(start, minisig.find('\n', start) - start);
}

// `base64` with its character at `index` swapped for another base64 one.
std::string flipped(std::string base64, std::size_t index) {
  // An 'A' becomes 'B' and anything else becomes 'A', so the character always changes but stays in
  // the base64 alphabet. The line still decodes, and the failure comes from verifying it, not from
  // its form.
  base64[index] = base64[index] == 'A' ? 'B' : 'A';
  return base64;
}

// `base64` with its first "/", or else its character at 40, replaced by the
// byte 0xBE.
std::string highByteInBase64(std::string base64) {
  const std::size_t slash = base64.find('/');
  base64[slash == std::string::npos ? 40 : slash] = '\xBE';
  return base64;
}

// Plays a launcher with two built-in keys. Signatures by first_ and second_ are accepted, while
// the key of stranger_ is not put into keys_, so its signatures carry an unknown id. gtest builds
// a new fixture object for each test, so the signers and the folder are not shared between tests.
class ManifestSignatureTest : public testing::HttpsFixture {
 protected:
  void SetUp() override {
    HttpsFixture::SetUp();
    // The keys take the route of a real one, from the public key line through parsePublicKey.
    for (const FeedSigner* signer : {&first_, &second_}) {
      Result<FeedPublicKey> key = parsePublicKey(signer->publicKeyLine());
      // After a fatal failure in SetUp, gtest does not run the test body, so no test goes on with
      // a key missing.
      ASSERT_TRUE(key) << key.error().message;
      keys_.push_back(*key);
    }
  }

  // Nothing creates this file up front. It exists once a test writes it or a signed manifest is
  // accepted.
  std::string timestampFile() const { return dir_ / "manifest-timestamp.txt"; }

  FeedSigner first_;
  FeedSigner second_;
  FeedSigner stranger_;
  std::vector<FeedPublicKey> keys_;
  testing::TempDir dir_;
};

// The floor file as the launcher writes it after accepting `text` signed
// at `timestamp`.
std::string floorFile(std::uint64_t timestamp, std::string_view text = manifestText) {
  Sha256 hash;
  hash.update(text);
  return std::to_string(timestamp) + "\nsha256:" + toHex(hash.finish()) + "\n";
}

// The BLAKE2b-512 hash of `text`, the 64 bytes a prehashed signature signs.
std::string blake2bOf(std::string_view text) {
  ManifestHasher hasher;
  hasher.update(text);
  const ManifestDigest digest = hasher.finish();
  return std::string(digest.blake2b.begin(), digest.blake2b.end());
}

// `minisig` padded with line feeds, which may follow its last line, to
// `size` bytes.
std::string paddedTo(const std::string& minisig, std::size_t size) {
  return minisig + std::string(size - minisig.size(), '\n');
}

// Every way a signature is accepted or refused, through fetchManifest: the
// error it gives, and the floor file it leaves.
TEST_F(ManifestSignatureTest, Table) {
  const std::string good = first_.sign(manifestText, at(1000));
  const std::string otherText = "game|18|https://cdn.example/Game.rgssad\n";
  // The same key's signature of another manifest, newer.
  const std::string other = first_.sign(otherText, at(2000));
  // The id as minisign itself prints it.
  const std::string strangerId = stranger_.keyId();
  const std::string unreadable = "manifest signature: unreadable floor " + timestampFile();
  struct Case {
    std::string name;
    std::string manifest;                // as served
    std::optional<std::string> minisig;  // none: answered 404
    std::optional<std::string> before;   // the floor file before the fetch
    std::string error;                   // "" for an accepted manifest
    std::optional<std::string> after;    // the floor file after it, none when absent; "*" minisign's own
  };
  std::string crlf;
  for (const char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string untrustedChanged = withLine(good, 1, "untrusted comment: anything at all");
  const std::vector<Case> cases = {
      // Accepted.
      {"prehashed form", manifestText, good, std::nullopt, "", floorFile(1000)},
      {"the second built-in key", manifestText, second_.sign(manifestText, at(1000)), std::nullopt, "",
       floorFile(1000)},
      {"minisign's own trusted comment", manifestText, first_.sign(manifestText), std::nullopt, "", "*"},
      {"CRLF line ends", manifestText, crlf, std::nullopt, "", floorFile(1000)},
      {"no line end after the last line", manifestText, good.substr(0, good.size() - 1), std::nullopt, "",
       floorFile(1000)},
      {"the untrusted comment is not signed", manifestText, untrustedChanged, std::nullopt, "", floorFile(1000)},
      {"a signature file of 64 KiB", manifestText, paddedTo(good, 64 * 1024), std::nullopt, "", floorFile(1000)},
      {"the timestamp among other fields, no file field", manifestText,
       first_.sign(manifestText, {false, "release 5\ttimestamp:1000"}), std::nullopt, "", floorFile(1000)},
      // The floor: read leniently, raised by a newer timestamp, and at the
      // same timestamp only for the same manifest.
      {"the same manifest at the floor's timestamp", manifestText, good, floorFile(1000), "", floorFile(1000)},
      {"a newer timestamp raises the floor", manifestText, good, floorFile(999, otherText), "", floorFile(1000)},
      {"a one-line floor, as older launchers wrote it, learns the hash", manifestText, good, "1000\n", "",
       floorFile(1000)},
      {"a one-line floor below", manifestText, good, "999\n", "", floorFile(1000)},
      {"white space around the floor's lines", manifestText, good, " 999\t\r\n  " + floorFile(999).substr(4) + "\r\n\n",
       "", floorFile(1000)},
      {"a floor with CRLF", manifestText, good, "2000\r\n",
       "manifest signature: older than the last accepted (1000 < 2000)", "2000\r\n"},
      {"a floor without its line feed", manifestText, good, "1001",
       "manifest signature: older than the last accepted (1000 < 1001)", "1001"},
      {"another manifest at the floor's timestamp", manifestText, good, floorFile(1000, otherText),
       "manifest signature: same timestamp as the last accepted, other content", floorFile(1000, otherText)},
      {"older than the floor", manifestText, good, floorFile(1001),
       "manifest signature: older than the last accepted (1000 < 1001)", floorFile(1001)},
      // A floor that cannot be read is never taken for none, nor replaced.
      {"a floor that is no number", manifestText, good, "12x\n", unreadable, "12x\n"},
      {"an empty floor", manifestText, good, "", unreadable, ""},
      {"a floor of a negative number", manifestText, good, "-5\n", unreadable, "-5\n"},
      {"a floor beyond 64 bits", manifestText, good, "18446744073709551616\n", unreadable, "18446744073709551616\n"},
      {"a floor whose hash line is cut short", manifestText, good, floorFile(999).substr(0, 70), unreadable,
       floorFile(999).substr(0, 70)},
      {"a floor with a line after the hash", manifestText, good, floorFile(999) + "more\n", unreadable,
       floorFile(999) + "more\n"},
      {"a floor larger than any the launcher writes", manifestText, good, "999\n" + std::string(5000, ' '), unreadable,
       "999\n" + std::string(5000, ' ')},
      // Refused by key or content.
      {"an unknown key", manifestText, stranger_.sign(manifestText, at(1000)), std::nullopt,
       "manifest signature: unknown key id " + strangerId, std::nullopt},
      {"one byte of the manifest changed", "setup_mac|1.4.1" + manifestText.substr(15), good, std::nullopt,
       "manifest signature: does not verify", std::nullopt},
      {"the manifest cut short", manifestText.substr(0, manifestText.size() - 1), good, std::nullopt,
       "manifest signature: does not verify", std::nullopt},
      {"the signature changed", manifestText, withLine(good, 2, flipped(lineOf(good, 2), 40)), std::nullopt,
       "manifest signature: does not verify", std::nullopt},
      {"the trusted comment changed", manifestText,
       withLine(good, 3, "trusted comment: timestamp:9999\tfile:patchmanifest.txt\thashed"), std::nullopt,
       "manifest signature: does not verify (trusted comment)", std::nullopt},
      {"the global signature changed", manifestText, withLine(good, 4, flipped(lineOf(good, 4), 10)), std::nullopt,
       "manifest signature: does not verify (trusted comment)", std::nullopt},
      {"the trusted comment of another manifest's signature", manifestText,
       withLine(withLine(good, 3, lineOf(other, 3)), 4, lineOf(other, 4)), std::nullopt,
       "manifest signature: does not verify (trusted comment)", std::nullopt},
      {"missing", manifestText, std::nullopt, std::nullopt, "manifest signature: missing (404 Not Found)",
       std::nullopt},
      // One signature form only: the legacy one, made by minisign -l or
      // relabelled from a prehashed one, is refused before anything else.
      {"the legacy form", manifestText, first_.sign(manifestText, at(1000, true)), std::nullopt,
       "manifest signature: malformed (legacy signature; sign without -l)", std::nullopt},
      {"prehashed relabelled legacy", manifestText, withLine(good, 2, "RW" + lineOf(good, 2).substr(2)), std::nullopt,
       "manifest signature: malformed (legacy signature; sign without -l)", std::nullopt},
      // The legacy form would verify this: the 64 bytes the prehashed
      // signature signed, served as the manifest.
      {"prehashed relabelled legacy, over the hash served as the manifest", blake2bOf(manifestText),
       withLine(good, 2, "RW" + lineOf(good, 2).substr(2)), std::nullopt,
       "manifest signature: malformed (legacy signature; sign without -l)", std::nullopt},
      // Signed for another file.
      {"signed for another file", manifestText,
       first_.sign(manifestText, {.trustedComment = std::nullopt, .fileName = "beta.txt"}), std::nullopt,
       "manifest signature: signed for beta.txt", std::nullopt},
      {"a file field naming the manifest's folder", manifestText,
       first_.sign(manifestText, {false, "timestamp:1000\tfile:0_manifest/patchmanifest.txt"}), std::nullopt,
       "manifest signature: signed for 0_manifest/patchmanifest.txt", std::nullopt},
      {"an empty file field", manifestText, first_.sign(manifestText, {false, "timestamp:1000\tfile:"}), std::nullopt,
       "manifest signature: signed for ", std::nullopt},
      // Refused by timestamp.
      {"no timestamp", manifestText, first_.sign(manifestText, {false, "file:patchmanifest.txt"}), std::nullopt,
       "manifest signature: no timestamp in the trusted comment", std::nullopt},
      {"a timestamp that is no number", manifestText, first_.sign(manifestText, {false, "timestamp:soon"}),
       std::nullopt, "manifest signature: no timestamp in the trusted comment", std::nullopt},
      {"a timestamp beyond 64 bits", manifestText, first_.sign(manifestText, {false, "timestamp:18446744073709551616"}),
       std::nullopt, "manifest signature: no timestamp in the trusted comment", std::nullopt},
      {"a timestamp not at a field's start", manifestText, first_.sign(manifestText, {false, "x timestamp:1000"}),
       std::nullopt, "manifest signature: no timestamp in the trusted comment", std::nullopt},
      // Malformed, line by line.
      {"a signature file of 64 KiB and a byte", manifestText, paddedTo(good, 64 * 1024 + 1), std::nullopt,
       "manifest signature: malformed (larger than 64 KiB)", std::nullopt},
      {"empty", manifestText, "", std::nullopt, "manifest signature: malformed (line 1 is not an untrusted comment)",
       std::nullopt},
      {"line 1 without its label", manifestText, withLine(good, 1, "signature from minisign secret key"), std::nullopt,
       "manifest signature: malformed (line 1 is not an untrusted comment)", std::nullopt},
      {"line 2 not base64", manifestText, withLine(good, 2, "!" + lineOf(good, 2).substr(1)), std::nullopt,
       "manifest signature: malformed (line 2 is not a base64 signature)", std::nullopt},
      {"line 2 one character short", manifestText, withLine(good, 2, lineOf(good, 2).substr(1)), std::nullopt,
       "manifest signature: malformed (line 2 is not a base64 signature)", std::nullopt},
      {"line 2 with a blank after it", manifestText, withLine(good, 2, lineOf(good, 2) + " "), std::nullopt,
       "manifest signature: malformed (line 2 is not a base64 signature)", std::nullopt},
      {"line 2 a public key", manifestText, withLine(good, 2, first_.publicKeyLine()), std::nullopt,
       "manifest signature: malformed (line 2 is not a base64 signature)", std::nullopt},
      {"line 2 of another algorithm", manifestText, withLine(good, 2, "RX" + lineOf(good, 2).substr(2)), std::nullopt,
       "manifest signature: malformed (unknown signature algorithm)", std::nullopt},
      {"line 3 without its label", manifestText, withLine(good, 3, "timestamp:1000"), std::nullopt,
       "manifest signature: malformed (line 3 is not a trusted comment)", std::nullopt},
      {"line 4 not base64", manifestText, withLine(good, 4, lineOf(good, 4).substr(0, 80) + "********"), std::nullopt,
       "manifest signature: malformed (line 4 is not a base64 global signature)", std::nullopt},
      {"line 4 missing", manifestText, good.substr(0, good.rfind('\n', good.size() - 2) + 1), std::nullopt,
       "manifest signature: malformed (line 4 is not a base64 global signature)", std::nullopt},
      {"lines 3 and 4 missing", manifestText, lineOf(good, 1) + "\n" + lineOf(good, 2) + "\n", std::nullopt,
       "manifest signature: malformed (line 3 is not a trusted comment)", std::nullopt},
      {"text after line 4", manifestText, good + "more\n", std::nullopt,
       "manifest signature: malformed (text after line 4)", std::nullopt},
      // libsodium's decoder reads any byte from 0x80 up as "/": the same
      // signature when it stands for one, another one when it does not.
      {"a byte from 0x80 up in line 2", manifestText, withLine(good, 2, highByteInBase64(lineOf(good, 2))),
       std::nullopt, "manifest signature: malformed (line 2 is not a base64 signature)", std::nullopt},
      {"a NUL byte in the file", manifestText,
       withLine(good, 2, lineOf(good, 2).substr(0, 50) + std::string(1, '\0') + lineOf(good, 2).substr(51)),
       std::nullopt, "manifest signature: malformed (line 2 is not a base64 signature)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(timestampFile().c_str());
    if (c.before) writeFile(timestampFile(), *c.before);
    server_.route(manifestPath, reply(200, c.manifest));
    server_.route(signaturePath, c.minisig ? reply(200, *c.minisig) : reply(404));

    const Result<manifest> fetched = fetchManifest(server_.url(manifestPath), {keys_, timestampFile()});
    if (c.error.empty()) {
      ASSERT_TRUE(fetched) << fetched.error().message;
      EXPECT_EQ(*fetched, *parseManifest(c.manifest));
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(testing::printable(fetched.error().message), testing::printable(c.error));
    }
    if (c.after == "*") {
      // minisign's own timestamp is the signing time: any number will do.
      const std::string written = readFile(timestampFile());
      const std::size_t firstEnd = written.find('\n');
      EXPECT_TRUE(firstEnd > 0 && firstEnd != std::string::npos &&
                  written.find_first_not_of("0123456789") == firstEnd &&
                  written.substr(firstEnd) == floorFile(0).substr(1))
          << testing::printable(written);
    } else if (c.after) {
      EXPECT_EQ(testing::printable(readFile(timestampFile())), testing::printable(*c.after));
    } else {
      EXPECT_EQ(::access(timestampFile().c_str(), F_OK), -1) << "the timestamp file was written";
    }
    EXPECT_EQ(::access((timestampFile() + ".tmp").c_str(), F_OK), -1) << "the temporary file was left";
  }
}

// A failure to fetch the signature is the signature's failure: a launcher
// with the game installed then opens it as when offline.
TEST_F(ManifestSignatureTest, SignatureBodyCutShortIsASignatureFailure) {
  server_.route(manifestPath, reply(200, manifestText));
  // Promises 400 bytes and sends 21. The manifest itself arrives whole, so the error can only come
  // from the second request.
  server_.route(signaturePath, testing::replyShort(400, "untrusted comment: x\n"));
  const Result<manifest> fetched = fetchManifest(server_.url(manifestPath), {keys_, timestampFile()});
  ASSERT_FALSE(fetched);
  // The prefix tells this apart from a manifest that is cut short, whose message is the bare
  // "unexpected EOF".
  EXPECT_EQ(fetched.error().message, "manifest signature: unexpected EOF");
}

// Without keys nothing but the manifest is asked for, and nothing is written.
TEST_F(ManifestSignatureTest, WithoutKeysTheSignatureIsNeverFetched) {
  server_.route(manifestPath, reply(200, manifestText));
  // The empty key list alone turns the check off, even though a timestamp path is given. The
  // signature path has no route in this test, so a request for it could not bring a valid
  // signature.
  const Result<manifest> fetched = fetchManifest(server_.url(manifestPath), {{}, timestampFile()});
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(server_.requestCount(signaturePath), 0);
  EXPECT_EQ(::access(timestampFile().c_str(), F_OK), -1);
}

// A folder where the floor file belongs cannot be read as a floor: the
// signature is refused, as for any unreadable floor, and the folder is left
// alone.
TEST_F(ManifestSignatureTest, FloorThatIsAFolderIsUnreadable) {
  ASSERT_EQ(::mkdir(timestampFile().c_str(), 0755), 0);
  server_.route(manifestPath, reply(200, manifestText));
  server_.route(signaturePath, reply(200, first_.sign(manifestText, at(5))));
  const Result<manifest> fetched = fetchManifest(server_.url(manifestPath), {keys_, timestampFile()});
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message, "manifest signature: unreadable floor " + timestampFile());
  struct stat info {};
  ASSERT_EQ(::stat(timestampFile().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(::access((timestampFile() + ".tmp").c_str(), F_OK), -1);
}

// The floor is only raised when it can be: where it cannot be written (no
// folder for it), the signed manifest is still taken.
TEST_F(ManifestSignatureTest, FloorThatCannotBeWrittenOnlyStays) {
  const std::string floor = dir_ / "no such folder/manifest-timestamp.txt";
  server_.route(manifestPath, reply(200, manifestText));
  server_.route(signaturePath, reply(200, first_.sign(manifestText, at(5))));
  const Result<manifest> fetched = fetchManifest(server_.url(manifestPath), {keys_, floor});
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(*fetched, *parseManifest(manifestText));
  EXPECT_FALSE(exists(floor));
}

// Public keys as publishers paste them, and what is not one.
TEST(ParsePublicKey, Table) {
  const FeedSigner signer;
  const std::string line = signer.publicKeyLine();
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // "" for a key
  };
  const Case cases[] = {
      {"the line", line, ""},
      {"with blanks and a line end around it", "  " + line + " \r\n", ""},
      {"empty", "", "invalid public key: not the base64 line of a minisign public key"},
      {"one character short", line.substr(1), "invalid public key: not the base64 line of a minisign public key"},
      {"the whole minisign.pub", "untrusted comment: minisign public key\n" + line,
       "invalid public key: not the base64 line of a minisign public key"},
      {"a signature line", lineOf(signer.sign("x"), 2),
       "invalid public key: not the base64 line of a minisign public key"},
      {"another algorithm", "RU" + line.substr(2), "invalid public key: not an Ed25519 key"},
      {"a byte from 0x80 up", highByteInBase64(line),
       "invalid public key: not the base64 line of a minisign public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<FeedPublicKey> key = parsePublicKey(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(key) << key.error().message;
      // The id reads as minisign itself prints it.
      EXPECT_EQ(keyIdText(key->id), signer.keyId());
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message, c.error);
    }
  }
}

// Key ids read as minisign prints them: the eight bytes as a little-endian
// number in hex, without leading zeros.
TEST(KeyIdText, AsMinisignPrintsIt) {
  struct Case {
    std::array<std::uint8_t, 8> id;
    std::string text;
  };
  // In the second case the bytes are read from the last to the first, 05 5E 20 F5 F4 45 DF 77, and
  // the leading zero is dropped, which gives 15 digits. Zeros inside the number stay: a last byte
  // of 0x10 gives "1" and fifteen zeros.
  const Case cases[] = {
      {{0x3D, 0xB6, 0x31, 0x80, 0x4D, 0xCF, 0xE6, 0x32}, "32E6CF4D8031B63D"},
      {{0x77, 0xDF, 0x45, 0xF4, 0xF5, 0x20, 0x5E, 0x05}, "55E20F5F445DF77"},
      {{0x01, 0, 0, 0, 0, 0, 0, 0}, "1"},
      {{0, 0, 0, 0, 0, 0, 0, 0x10}, "1000000000000000"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
  };
  // No trace is needed, as a failure prints the expected text, which differs from case to case.
  for (const Case& c : cases) EXPECT_EQ(keyIdText(c.id), c.text);
}

}  // namespace
}  // namespace virelune
