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
#include "metadata/manifest.h"
#include "support/feed_signer.h"
#include "support/https_fixture.h"
#include "support/printable.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace virelune {
namespace {

using testing::FeedSigner;
using testing::readFile;
using testing::reply;
using testing::SignOptions;
using testing::writeFile;

const std::string manifestPath = "/vesk/0_manifest/patchmanifest.txt";
const std::string signaturePath = manifestPath + ".minisig";
const std::string manifestText =
    "setup_mac|1.4.0|https://cdn.example/Virelune-mac.zip|sha256:"
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n"
    "game|17|https://cdn.example/Game.rgssad\n";

// A trusted comment as minisign writes it, with the timestamp of our choice.
SignOptions at(std::uint64_t timestamp, bool legacy = false) {
  return {legacy, "timestamp:" + std::to_string(timestamp) + "\tfile:patchmanifest.txt\thashed"};
}

// The .minisig text with line `number` (from 1) replaced by `line`.
std::string withLine(const std::string& minisig, int number, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < minisig.size()) {
    const std::size_t end = minisig.find('\n', start);
    lines.push_back(minisig.substr(start, end - start));
    start = end == std::string::npos ? minisig.size() : end + 1;
  }
  lines.at(static_cast<std::size_t>(number - 1)) = line;
  std::string out;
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

class ManifestSignatureTest : public testing::HttpsFixture {
 protected:
  void SetUp() override {
    HttpsFixture::SetUp();
    for (const FeedSigner* signer : {&first_, &second_}) {
      Result<FeedPublicKey> key = parsePublicKey(signer->publicKeyLine());
      ASSERT_TRUE(key) << key.error().message;
      keys_.push_back(*key);
    }
  }

  std::string timestampFile() const { return dir_ / "manifest-timestamp.txt"; }

  FeedSigner first_;
  FeedSigner second_;
  FeedSigner stranger_;
  std::vector<FeedPublicKey> keys_;
  testing::TempDir dir_;
};

// Every way a signature is accepted or refused, through fetchManifest: the
// error it gives, and the timestamp file it leaves.
TEST_F(ManifestSignatureTest, Table) {
  const std::string good = first_.sign(manifestText, at(1000));
  // The same key's signature of another manifest, newer.
  const std::string other = first_.sign("game|18|https://cdn.example/Game.rgssad\n", at(2000));
  // The id as minisign itself prints it.
  const std::string strangerId = stranger_.keyId();
  struct Case {
    std::string name;
    std::string manifest;             // as served
    std::optional<std::string> minisig;  // none: answered 404
    std::optional<std::string> before;   // the timestamp file before the fetch
    std::string error;                   // "" for an accepted manifest
    std::optional<std::string> after;    // the timestamp file after it, none when absent; "*" any number
  };
  std::string crlf;
  for (const char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string untrustedChanged = withLine(good, 1, "untrusted comment: anything at all");
  const std::vector<Case> cases = {
      // Accepted.
      {"prehashed form", manifestText, good, std::nullopt, "", "1000\n"},
      {"legacy form", manifestText, first_.sign(manifestText, at(1000, true)), std::nullopt, "", "1000\n"},
      {"the second built-in key", manifestText, second_.sign(manifestText, at(1000)), std::nullopt, "", "1000\n"},
      {"minisign's own trusted comment", manifestText, first_.sign(manifestText), std::nullopt, "", "*"},
      {"CRLF line ends", manifestText, crlf, std::nullopt, "", "1000\n"},
      {"no line end after the last line", manifestText, good.substr(0, good.size() - 1), std::nullopt, "",
       "1000\n"},
      {"the untrusted comment is not signed", manifestText, untrustedChanged, std::nullopt, "", "1000\n"},
      {"the same timestamp as the last accepted", manifestText, good, "1000\n", "", "1000\n"},
      {"a newer timestamp moves the floor", manifestText, good, "999\n", "", "1000\n"},
      {"an unparsable timestamp file counts as absent", manifestText, good, "12x\n", "", "1000\n"},
      {"a timestamp file without its line feed counts as absent", manifestText, good, "5000", "", "1000\n"},
      {"the timestamp among other fields", manifestText,
       first_.sign(manifestText, {false, "release 5\ttimestamp:1000"}), std::nullopt, "", "1000\n"},
      // Refused by key or content.
      {"an unknown key", manifestText, stranger_.sign(manifestText, at(1000)), std::nullopt,
       "manifest signature: unknown key id " + strangerId, std::nullopt},
      {"one byte of the manifest changed", "setup_mac|1.4.1" + manifestText.substr(15), good, std::nullopt,
       "manifest signature: does not verify", std::nullopt},
      {"the manifest cut short", manifestText.substr(0, manifestText.size() - 1), good, std::nullopt,
       "manifest signature: does not verify", std::nullopt},
      {"the signature changed", manifestText, withLine(good, 2, flipped(lineOf(good, 2), 40)), std::nullopt,
       "manifest signature: does not verify", std::nullopt},
      {"prehashed relabelled legacy", manifestText, withLine(good, 2, "RW" + lineOf(good, 2).substr(2)),
       std::nullopt, "manifest signature: does not verify", std::nullopt},
      {"the trusted comment changed", manifestText,
       withLine(good, 3, "trusted comment: timestamp:9999\tfile:patchmanifest.txt\thashed"), std::nullopt,
       "manifest signature: does not verify (trusted comment)", std::nullopt},
      {"the global signature changed", manifestText, withLine(good, 4, flipped(lineOf(good, 4), 10)),
       std::nullopt, "manifest signature: does not verify (trusted comment)", std::nullopt},
      {"the trusted comment of another manifest's signature", manifestText,
       withLine(withLine(good, 3, lineOf(other, 3)), 4, lineOf(other, 4)), std::nullopt,
       "manifest signature: does not verify (trusted comment)", std::nullopt},
      {"missing", manifestText, std::nullopt, std::nullopt, "manifest signature: missing (404 Not Found)",
       std::nullopt},
      // Refused by timestamp; the file keeps its floor.
      {"older than the last accepted", manifestText, good, "1001\n",
       "manifest signature: older than the last accepted (1000 < 1001)", "1001\n"},
      {"no timestamp", manifestText, first_.sign(manifestText, {false, "file:patchmanifest.txt"}), std::nullopt,
       "manifest signature: no timestamp in the trusted comment", std::nullopt},
      {"a timestamp that is no number", manifestText, first_.sign(manifestText, {false, "timestamp:soon"}),
       std::nullopt, "manifest signature: no timestamp in the trusted comment", std::nullopt},
      {"a timestamp beyond 64 bits", manifestText,
       first_.sign(manifestText, {false, "timestamp:18446744073709551616"}), std::nullopt,
       "manifest signature: no timestamp in the trusted comment", std::nullopt},
      {"a timestamp not at a field's start", manifestText,
       first_.sign(manifestText, {false, "x timestamp:1000"}), std::nullopt,
       "manifest signature: no timestamp in the trusted comment", std::nullopt},
      // Malformed, line by line.
      {"empty", manifestText, "", std::nullopt, "manifest signature: malformed (line 1 is not an untrusted comment)",
       std::nullopt},
      {"line 1 without its label", manifestText, withLine(good, 1, "signature from minisign secret key"),
       std::nullopt, "manifest signature: malformed (line 1 is not an untrusted comment)", std::nullopt},
      {"line 2 not base64", manifestText, withLine(good, 2, "!" + lineOf(good, 2).substr(1)), std::nullopt,
       "manifest signature: malformed (line 2 is not a base64 signature)", std::nullopt},
      {"line 2 one character short", manifestText, withLine(good, 2, lineOf(good, 2).substr(1)), std::nullopt,
       "manifest signature: malformed (line 2 is not a base64 signature)", std::nullopt},
      {"line 2 with a blank after it", manifestText, withLine(good, 2, lineOf(good, 2) + " "), std::nullopt,
       "manifest signature: malformed (line 2 is not a base64 signature)", std::nullopt},
      {"line 2 a public key", manifestText, withLine(good, 2, first_.publicKeyLine()), std::nullopt,
       "manifest signature: malformed (line 2 is not a base64 signature)", std::nullopt},
      {"line 2 of another algorithm", manifestText, withLine(good, 2, "RX" + lineOf(good, 2).substr(2)),
       std::nullopt, "manifest signature: malformed (unknown signature algorithm)", std::nullopt},
      {"line 3 without its label", manifestText, withLine(good, 3, "timestamp:1000"), std::nullopt,
       "manifest signature: malformed (line 3 is not a trusted comment)", std::nullopt},
      {"line 4 not base64", manifestText, withLine(good, 4, lineOf(good, 4).substr(0, 80) + "********"),
       std::nullopt, "manifest signature: malformed (line 4 is not a base64 global signature)", std::nullopt},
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
      const std::string written = readFile(timestampFile());
      EXPECT_TRUE(written.size() > 1 && written.find_first_not_of("0123456789") == written.size() - 1 &&
                  written.back() == '\n')
          << testing::printable(written);
    } else if (c.after) {
      EXPECT_EQ(readFile(timestampFile()), *c.after);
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
  server_.route(signaturePath, testing::replyShort(400, "untrusted comment: x\n"));
  const Result<manifest> fetched = fetchManifest(server_.url(manifestPath), {keys_, timestampFile()});
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message, "manifest signature: unexpected EOF");
}

// Without keys nothing but the manifest is asked for, and nothing is written.
TEST_F(ManifestSignatureTest, WithoutKeysTheSignatureIsNeverFetched) {
  server_.route(manifestPath, reply(200, manifestText));
  const Result<manifest> fetched = fetchManifest(server_.url(manifestPath), {{}, timestampFile()});
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(server_.requestCount(signaturePath), 0);
  EXPECT_EQ(::access(timestampFile().c_str(), F_OK), -1);
}

// The timestamp file is only a floor: where it cannot be read or written (a
// folder in its place), the signed manifest is still taken, and the folder
// is left alone.
TEST_F(ManifestSignatureTest, TimestampFileThatIsAFolderCountsAsAbsent) {
  ASSERT_EQ(::mkdir(timestampFile().c_str(), 0755), 0);
  server_.route(manifestPath, reply(200, manifestText));
  server_.route(signaturePath, reply(200, first_.sign(manifestText, at(5))));
  const Result<manifest> fetched = fetchManifest(server_.url(manifestPath), {keys_, timestampFile()});
  ASSERT_TRUE(fetched) << fetched.error().message;
  struct stat info {};
  ASSERT_EQ(::stat(timestampFile().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(::access((timestampFile() + ".tmp").c_str(), F_OK), -1);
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
  const Case cases[] = {
      {{0x3D, 0xB6, 0x31, 0x80, 0x4D, 0xCF, 0xE6, 0x32}, "32E6CF4D8031B63D"},
      {{0x77, 0xDF, 0x45, 0xF4, 0xF5, 0x20, 0x5E, 0x05}, "55E20F5F445DF77"},
      {{0x01, 0, 0, 0, 0, 0, 0, 0}, "1"},
      {{0, 0, 0, 0, 0, 0, 0, 0x10}, "1000000000000000"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(keyIdText(c.id), c.text);
}

}  // namespace
}  // namespace virelune
