/*
 * Checks portable_crypto's sealed blob: eight magic bytes, a 12-byte nonce, the AES-256-GCM
 * ciphertext and a 16-byte tag, with the key name as additional data. seal_with_nonce takes a
 * nonce source, so a fixed nonce makes the output comparable with a published vector, and seal
 * draws its own. The tests pin which error each bad input gives and in what order open checks
 * format, key length and authentication. They also cover the smallest blob, nonce freshness, and
 * seal checking randomness before key length.
 */
#include "secure/sealed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes hex(std::string_view text) {
  Bytes out;
  // Reads two hex digits per byte; a trailing odd digit is dropped because i + 1 must still be
  // inside the text.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

std::string text_of(std::span<const unsigned char> bytes) { return {bytes.begin(), bytes.end()}; }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

portable_crypto::NonceSource fixed_nonce(Bytes nonce) {
  return [nonce](std::span<unsigned char> out) -> base::Status {
    // Copies as many bytes as the nonce holds into the front of out; the 12-byte IV below fills
    // the nonce field exactly.
    std::copy(nonce.begin(), nonce.end(), out.begin());
    return {};
  };
}

// Every blob starts with these eight bytes, as the known-vector and smallest-blob tests check.
const Bytes magic = {'B', 'R', 'V', 'K', 'M', 'A', 'C', 0x01};
const Bytes key(32, 0x5a);

// AES-256-GCM test case 16 of the GCM paper that NIST published:
// 96-bit IV, 20 bytes of additional data, 60 bytes of plaintext.
struct KnownVector {
  Bytes key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  Bytes iv = hex("cafebabefacedbaddecaf888");
  Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  Bytes plaintext = hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  Bytes ciphertext = hex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662");
  Bytes tag = hex("76fc6ece0f4e1768cddf8853bb2d551b");
};

TEST(SealedBlob, MatchesTheKnownAes256GcmVectorWithTheKeyNameAsAdditionalData) {
  KnownVector v;
  auto blob = portable_crypto::seal_with_nonce(fixed_nonce(v.iv), v.key, text_of(v.aad), v.plaintext);
  ASSERT_TRUE(blob) << blob.error();
  // With the nonce fixed, the blob is exactly magic, IV, ciphertext and tag laid end to end, so
  // seal adds nothing else.
  EXPECT_EQ(*blob, concat({magic, v.iv, v.ciphertext, v.tag}));

  auto opened = portable_crypto::open(v.key, text_of(v.aad), *blob);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), v.plaintext);
}

TEST(SealedBlob, EveryChangedBitAndEveryWrongKeyOrNameFailsAuthentication) {
  KnownVector v;
  const std::string name = text_of(v.aad);
  const Bytes blob = *portable_crypto::seal_with_nonce(fixed_nonce(v.iv), v.key, name, v.plaintext);

  // Each single bit of the nonce, the ciphertext and the tag.
  for (std::size_t byte = magic.size(); byte < blob.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes changed = blob;
      changed[byte] ^= static_cast<unsigned char>(1u << bit);
      auto opened = portable_crypto::open(v.key, name, changed);
      ASSERT_FALSE(opened) << "byte " << byte << " bit " << bit;
      EXPECT_EQ(opened.error(), "Secure storage authentication failed") << "byte " << byte << " bit " << bit;
    }
  }

  Bytes other_key = v.key;
  // Flipping only the lowest bit of the last byte shows any difference in the key fails
  // authentication.
  other_key[31] ^= 0x01;
  struct Case {
    const char* what;
    Bytes key;
    std::string name;
  } cases[] = {
      {"another key", other_key, name},
      {"another name", v.key, name + "x"},
      {"a shorter name", v.key, name.substr(0, name.size() - 1)},
      {"no name", v.key, ""},
  };
  for (const auto& c : cases) {
    auto opened = portable_crypto::open(c.key, c.name, blob);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error(), "Secure storage authentication failed") << c.what;
  }
}

TEST(SealedBlob, OpenChecksFormatThenKeyThenAuthentication) {
  const std::string name = "slot.protected";
  const Bytes blob = *portable_crypto::seal(key, name, hex("00112233"));
  Bytes last_magic_byte_2 = blob;
  // Index 7 is the last magic byte, so only the trailing byte of the magic differs.
  last_magic_byte_2[7] = 0x02;
  Bytes first_magic_byte = blob;
  first_magic_byte[0] = 'b';
  Bytes other_key = key;
  other_key[0] ^= 0x80;

  struct Case {
    const char* what;
    Bytes blob;
    Bytes key;
    const char* message;
  } cases[] = {
      {"empty", {}, key, "Invalid secure storage format"},
      {"35 bytes", Bytes(blob.begin(), blob.begin() + 35), key, "Invalid secure storage format"},
      {"35 bytes and a 16-byte key", Bytes(blob.begin(), blob.begin() + 35), Bytes(16, 1),
       "Invalid secure storage format"},
      {"version byte 0x02", last_magic_byte_2, key, "Invalid secure storage format"},
      {"version byte 0x02 and a 16-byte key", last_magic_byte_2, Bytes(16, 1), "Invalid secure storage format"},
      {"other magic", first_magic_byte, key, "Invalid secure storage format"},
      {"16-byte key", blob, Bytes(16, 1), "Invalid secure storage key"},
      {"33-byte key", blob, Bytes(33, 1), "Invalid secure storage key"},
      {"no key", blob, {}, "Invalid secure storage key"},
      {"wrong key", blob, other_key, "Secure storage authentication failed"},
  };
  for (const auto& c : cases) {
    auto opened = portable_crypto::open(c.key, name, c.blob);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error(), c.message) << c.what;
  }
}

TEST(SealedBlob, EmptyPlaintextMakesTheSmallestBlob) {
  auto blob = portable_crypto::seal(key, "name", {});
  ASSERT_TRUE(blob);
  // 36 = 8 magic + 12 nonce + 16 tag, with no ciphertext bytes for an empty plaintext.
  ASSERT_EQ(blob->size(), 36u);
  EXPECT_EQ(Bytes(blob->begin(), blob->begin() + 8), magic);
  auto opened = portable_crypto::open(key, "name", *blob);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->empty());
}

TEST(SealedBlob, EachSealDrawsAFreshNonce) {
  const Bytes plaintext = hex("0102030405");
  auto a = portable_crypto::seal(key, "name", plaintext);
  auto b = portable_crypto::seal(key, "name", plaintext);
  ASSERT_TRUE(a && b);
  // Bytes 8 to 20 are the nonce field; two seals of the same input differ there, and both still
  // open.
  EXPECT_NE(Bytes(a->begin() + 8, a->begin() + 20), Bytes(b->begin() + 8, b->begin() + 20));
  for (const auto* blob : {&*a, &*b}) {
    auto opened = portable_crypto::open(key, "name", *blob);
    ASSERT_TRUE(opened);
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), plaintext);
  }
}

TEST(SealedBlob, SealChecksRandomnessBeforeTheKey) {
  portable_crypto::NonceSource broken = [](std::span<unsigned char>) -> base::Status {
    return base::fail("entropy pool gone");
  };
  // The key is also invalid at 16 bytes, yet the randomness error wins, so the nonce is drawn
  // before the key length is checked.
  auto no_random = portable_crypto::seal_with_nonce(broken, Bytes(16, 1), "name", hex("00"));
  ASSERT_FALSE(no_random);
  EXPECT_EQ(no_random.error(), "Secure randomness unavailable");

  // Sizes on both sides of 32 and zero are all refused.
  for (std::size_t size : {0u, 16u, 31u, 33u}) {
    auto sealed = portable_crypto::seal(Bytes(size, 1), "name", hex("00"));
    ASSERT_FALSE(sealed) << size;
    EXPECT_EQ(sealed.error(), "Invalid secure storage key") << size;
  }
}

}  // namespace
