/*
 * Checks the SHA-256 helpers against fixed digests, shows that hashing a stream in pieces equals
 * hashing it whole and that hashing a file equals hashing its bytes, then checks that Base64
 * round-trips arbitrary bytes and refuses malformed text.
 */
#include "base/digest.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(Digest, KnownVectorsWholeStreamedAndFromFile) {
  EXPECT_EQ(base::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  base::Sha256 streamed;
  streamed.update("a");
  streamed.update("bc");
  EXPECT_EQ(streamed.finish_hex(), base::sha256_hex("abc"));

  test_support::TempDir dir;
  // 3 << 20 is 3,145,728 bytes, so the file digest must survive being read in more than one piece.
  std::string big(3 << 20, 'x');  // crosses the file reader's buffer size
  test_support::write_file(dir / "big", big);
  EXPECT_EQ(base::sha256_file_hex(dir / "big").value(), base::sha256_hex(big));
  // A missing file answers an empty result, not a digest.
  EXPECT_FALSE(base::sha256_file_hex(dir / "absent"));
}

TEST(Base64, RoundTripsAndRefusesNonCanonicalText) {
  for (std::string text : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto encoded = base::base64_encode(text);
    auto decoded = base::base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), text);
  }
  EXPECT_EQ(base::base64_encode("foobar"), "Zm9vYmFy");
  // Refused: a length that is not a multiple of four, a trailing newline, padding in the middle,
  // padding over non-zero leftover bits, an inner space, and characters outside the alphabet.
  for (const char* bad : {"Zm9", "Zm9v\n", "Zm=v", "Zh==", "Zm9v YmFy", "****"}) {
    EXPECT_FALSE(base::base64_decode(bad)) << bad;
  }
}

}  // namespace
