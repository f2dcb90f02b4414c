// Storage keys: one secret 256-bit key per key name, kept in the user's
// login keyring under the service "<application identifier>.secure-storage.v1"
// with the key name as account, and used to seal and open byte strings.
// The only module that creates storage keys, reads them or holds them.
//
// Keys are created only when sealing; opening never creates one. After the
// first successful protect under a name, its key is served from a cache for
// the rest of the process. Keyring calls can block while the user is asked
// to unlock, so callers run these on the blocking pool, never the UI thread.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/secret_bytes.hpp"
#include "platform/key_store.hpp"

namespace macos_storage {

// A 32-byte storage key; every copy wipes itself when it goes.
class SecretKey {
 public:
  static constexpr std::size_t size = 32;
  SecretKey() = default;
  explicit SecretKey(std::span<const unsigned char, size> bytes);
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  std::span<const unsigned char, size> bytes() const { return bytes_; }
  std::span<unsigned char, size> mutable_bytes() { return bytes_; }

 private:
  std::array<unsigned char, size> bytes_{};
};

// Opens the user's default key store.
using StoreOpener = std::function<base::Result<std::unique_ptr<platform::KeyStore>>()>;

// The key store's state: the write-once service name and the key cache.
// The process has one (below); tests make their own over another store.
class Storage {
 public:
  explicit Storage(StoreOpener open_store);
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Sets the service name once. The same identifier again succeeds;
  // another fails with "Secure storage is already configured for another
  // application"; losing a race to another thread fails with "Secure
  // storage initialization failed".
  base::Status initialize(std::string_view identifier);

  // The key from the cache, else from the store; with create, a missing
  // key is drawn and added. Messages: "Secure storage has not been
  // initialized", "Secure key cache unavailable", "The login Keychain is
  // unavailable", "Invalid Keychain storage key", "Secure randomness
  // unavailable", "Could not create the secure storage key in Keychain",
  // "The secure storage key is missing, locked, or inaccessible".
  base::Result<SecretKey> load_key(std::string_view key_name, bool create);

  // Seals data (seal true) or opens a sealed blob (seal false) under the
  // key of key_name, which is also the authenticated data. Messages of
  // load_key and of the sealed format pass through unchanged.
  base::Result<base::SecretBytes> protect(std::span<const unsigned char> data, bool seal,
                                          std::string_view key_name);

  // Leaves the key cache lock failed, as an exception unwinding inside it would.
  void poison_key_cache_for_testing();

 private:
  using Cache = std::map<std::string, SecretKey, std::less<>>;

  StoreOpener open_store_;
  std::atomic<const std::string*> service_{nullptr};  // written once, never changed
  base::Guarded<Cache> cache_;
};

// The process-wide storage over the user's default keyring.
Storage& process_storage();

base::Status initialize(std::string_view identifier);
base::Result<SecretKey> load_key(std::string_view key_name, bool create);
base::Result<base::SecretBytes> protect(std::span<const unsigned char> data, bool seal, std::string_view key_name);

}  // namespace macos_storage
