// Sealed blobs: the one format for data at rest that must stay confidential
// and untouched. AES-256-GCM under a 32-byte key, with the key name bound in
// as additional authenticated data, laid out as
//   magic "BRVKMAC" 0x01 (8) | nonce (12) | ciphertext (N) | tag (16).
// Pure computations on bytes in memory; safe on any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/secret_bytes.hpp"

namespace portable_crypto {

inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t magic_size = 8;
inline constexpr std::size_t nonce_size = 12;
inline constexpr std::size_t tag_size = 16;
inline constexpr std::size_t overhead = magic_size + nonce_size + tag_size;  // 36

// A fresh nonce for every seal, from the system's secure random source.
// "Secure randomness unavailable" (checked before the key), "Invalid secure
// storage key" (not 32 bytes), "Secure storage encryption failed".
base::Result<std::vector<unsigned char>> seal(std::span<const unsigned char> key, std::string_view key_name,
                                              std::span<const unsigned char> plaintext);

// Checks in this order: "Invalid secure storage format" (under 36 bytes or
// another magic), "Invalid secure storage key", "Secure storage
// authentication failed" (wrong key, wrong name or any changed byte; no
// plaintext is given out then).
base::Result<base::SecretBytes> open(std::span<const unsigned char> key, std::string_view key_name,
                                     std::span<const unsigned char> blob);

// seal with the nonce taken from `fill_nonce` instead of the random source,
// so known vectors and a failing source can be checked.
using NonceSource = std::function<base::Status(std::span<unsigned char> nonce)>;
base::Result<std::vector<unsigned char>> seal_with_nonce(const NonceSource& fill_nonce,
                                                         std::span<const unsigned char> key,
                                                         std::string_view key_name,
                                                         std::span<const unsigned char> plaintext);

}  // namespace portable_crypto
