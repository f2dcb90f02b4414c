/*
 * Implements the sealed blob format with OpenSSL's EVP AES-256-GCM. seal draws a random nonce and
 * defers to seal_with_nonce, which writes magic, nonce, ciphertext and tag into one vector. The
 * key name is fed in as additional authenticated data. open checks the length and magic, splits
 * the blob, decrypts into SecretBytes and verifies the tag at the final step. update_in_slices
 * feeds spans larger than an int can hold in pieces.
 */
#include "secure/sealed.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>

#include "platform/helpers.hpp"

namespace portable_crypto {
namespace {

// open compares these 8 bytes whole. Changing any of them makes every stored blob fail with
// "Invalid secure storage format".
constexpr std::array<unsigned char, magic_size> magic = {'B', 'R', 'V', 'K', 'M', 'A', 'C', 0x01};

// The deleter frees the context on every return path, including a failure partway through the &&
// chains.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// The EVP update calls take int lengths; larger inputs go in slices.
// `out` null means the input is additional authenticated data.
template <class Update>
bool update_in_slices(Update update, EVP_CIPHER_CTX* context, unsigned char* out,
                      std::span<const unsigned char> in) {
  // Each slice is 2^30 bytes, which fits in an int. A 3 GiB input goes in three calls of
  // 1073741824 bytes each.
  constexpr std::size_t slice = std::size_t{1} << 30;
  for (std::size_t done = 0; done < in.size();) {
    int length = static_cast<int>(std::min(slice, in.size() - done));
    int written = 0;
    // Writing at out + done keeps each output slice aligned with its input slice.
    if (update(context, out ? out + done : nullptr, &written, in.data() + done, length) != 1) return false;
    if (out && written != length) return false;  // GCM is a stream mode: all bytes come out at once
    done += static_cast<std::size_t>(length);
  }
  return true;
}

}  // namespace

base::Result<std::vector<unsigned char>> seal(std::span<const unsigned char> key, std::string_view key_name,
                                              std::span<const unsigned char> plaintext) {
  NonceSource random = [](std::span<unsigned char> nonce) {
    return platform::fill_random(nonce.data(), nonce.size());
  };
  return seal_with_nonce(random, key, key_name, plaintext);
}

base::Result<std::vector<unsigned char>> seal_with_nonce(const NonceSource& fill_nonce,
                                                         std::span<const unsigned char> key,
                                                         std::string_view key_name,
                                                         std::span<const unsigned char> plaintext) {
  std::array<unsigned char, nonce_size> nonce{};
  // The nonce is drawn before the key is checked, which gives the error order the header
  // documents.
  if (!fill_nonce(nonce)) return base::fail("Secure randomness unavailable");
  if (key.size() != key_size) return base::fail("Invalid secure storage key");

  const std::size_t n = plaintext.size();
  // For a plaintext with n = 5, the blob is 41 bytes. The nonce starts at offset 8, the ciphertext
  // at 20 and the tag at 25.
  std::vector<unsigned char> blob(overhead + n);
  unsigned char* out_nonce = blob.data() + magic_size;
  unsigned char* out_cipher = out_nonce + nonce_size;
  unsigned char* out_tag = out_cipher + n;
  std::memcpy(blob.data(), magic.data(), magic_size);
  std::memcpy(out_nonce, nonce.data(), nonce_size);

  // The ciphertext is written straight into the blob, so no copy of the
  // plaintext is left behind in it.
  CipherContext context(EVP_CIPHER_CTX_new());
  int final_length = 0;
  // The && chain stops at the first failing step. The cipher is chosen without a key, the IV
  // length is set, and only then are the key and nonce given.
  bool ok = context &&
            EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) == 1 &&
            EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            update_in_slices(EVP_EncryptUpdate, context.get(), nullptr, base::byte_span(key_name)) &&
            update_in_slices(EVP_EncryptUpdate, context.get(), out_cipher, plaintext) &&
            EVP_EncryptFinal_ex(context.get(), out_tag, &final_length) == 1 && final_length == 0 &&
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, tag_size, out_tag) == 1;
  if (!ok) return base::fail("Secure storage encryption failed");
  return blob;
}

base::Result<base::SecretBytes> open(std::span<const unsigned char> key, std::string_view key_name,
                                     std::span<const unsigned char> blob) {
  // Length is checked before magic, so std::equal never reads past a short blob. Exactly 36 bytes
  // opens to an empty plaintext.
  if (blob.size() < overhead || !std::equal(magic.begin(), magic.end(), blob.begin()))
    return base::fail("Invalid secure storage format");
  if (key.size() != key_size) return base::fail("Invalid secure storage key");

  const auto nonce = blob.subspan(magic_size, nonce_size);
  // The ciphertext length is the blob size minus 36, the same as the plaintext length.
  const auto ciphertext = blob.subspan(magic_size + nonce_size, blob.size() - overhead);
  // The tag is handed to the cipher through a non-const pointer; copy it.
  std::array<unsigned char, tag_size> tag{};
  std::memcpy(tag.data(), blob.data() + blob.size() - tag_size, tag_size);

  base::SecretBytes plaintext(ciphertext.size());
  CipherContext context(EVP_CIPHER_CTX_new());
  int final_length = 0;
  bool ok = context &&
            EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) == 1 &&
            EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            update_in_slices(EVP_DecryptUpdate, context.get(), nullptr, base::byte_span(key_name)) &&
            update_in_slices(EVP_DecryptUpdate, context.get(), plaintext.data(), ciphertext) &&
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(context.get(), plaintext.data() + plaintext.size(), &final_length) == 1;
  // Unverified plaintext is wiped with its buffer on the way out.
  if (!ok) return base::fail("Secure storage authentication failed");
  return plaintext;
}

}  // namespace portable_crypto
