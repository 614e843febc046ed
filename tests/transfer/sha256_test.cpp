/*
 * Checks the SHA-256 hasher against known digests and the comparison of a digest with its hex
 * text. Each hasher goes through update, any number of times, and then one finish, whose result is
 * either turned into hex or handed to sameDigest.
 */
#include "transfer/sha256.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace virelune {
namespace {

// Published test vectors, fed whole and in pieces of every size up to a few
// blocks, so a piece boundary anywhere in a block gives the same digest.
TEST(Sha256, KnownDigestsWholeAndInPieces) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20) + " (" + std::to_string(c.input.size()) + " bytes)");
    Sha256 whole;
    whole.update(c.input);
    EXPECT_EQ(toHex(whole.finish()), c.digest);
    // SHA-256 works on 64-byte blocks, so 63, 64 and 65 end a piece just before, on and just after
    // a block's edge.
    for (const std::size_t piece : {1u, 3u, 63u, 64u, 65u, 200u}) {
      if (c.input.size() > 1000 && piece < 63) continue;  // a million single calls say nothing more
      Sha256 pieces;
      // substr cuts the last piece to what is left: 56 bytes in threes make 18 full pieces and one
      // of 2. The empty input never enters the loop, so finish runs without any update.
      for (std::size_t at = 0; at < c.input.size(); at += piece) {
        pieces.update(std::string_view(c.input).substr(at, piece));
      }
      EXPECT_EQ(toHex(pieces.finish()), c.digest) << "pieces of " << piece;
    }
  }
}

TEST(Sha256, SameDigestReadsHexOfEitherCaseAndNothingElse) {
  Sha256 hash;
  hash.update("abc");
  const Sha256Digest digest = hash.finish();
  const std::string hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    std::string name;
    std::string text;
    bool match;
  };
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string lastDigitOff = hex;
  // Both altered digits stay valid hex (d and b become c), so only a comparison of values can
  // reject them.
  lastDigitOff.back() = 'c';
  std::string firstDigitOff = hex;
  firstDigitOff.front() = 'c';
  // The "g" and blank cases keep the length at 64, so the character itself must cause the
  // mismatch.
  const Case cases[] = {
      {"lower case", hex, true},
      {"upper case", upper, true},
      {"first digit off", firstDigitOff, false},
      {"last digit off", lastDigitOff, false},
      {"one digit short", hex.substr(1), false},
      {"one digit more", hex + "0", false},
      {"a letter beyond f", hex.substr(0, 63) + "g", false},
      {"a blank in place of a digit", hex.substr(0, 63) + " ", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameDigest(c.text, digest), c.match) << c.name;
  }
}

}  // namespace
}  // namespace virelune
