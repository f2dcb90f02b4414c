/*
 * Keeps the process's storage keys and seals or opens data with them. initialize installs the
 * service name once through an atomic pointer, and it must succeed before load_key or protect can
 * work. load_key tries the cache first, then the key store from open_store_, and draws a new
 * random key only when asked to create one. protect loads the key, with create only when sealing,
 * caches it, and hands it to portable_crypto. process_storage is a single instance that is never
 * freed, and the free functions forward to it.
 */
#include "secure/macos_storage.hpp"

#include <cstring>
#include <stdexcept>

#include "platform/helpers.hpp"
#include "secure/sealed.hpp"

namespace macos_storage {

SecretKey::SecretKey(std::span<const unsigned char, size> bytes) { std::memcpy(bytes_.data(), bytes.data(), size); }

Storage::Storage(StoreOpener open_store) : open_store_(std::move(open_store)) {}

Storage::~Storage() { delete service_.load(); }

base::Status Storage::initialize(std::string_view identifier) {
  // The full name is built before the check so it can be compared or installed. The unique_ptr
  // frees it on every early return. For example, "app" becomes "app.secure-storage.v1".
  auto name = std::make_unique<const std::string>(std::string(identifier) + ".secure-storage.v1");
  if (const std::string* current = service_.load(std::memory_order_acquire)) {
    if (*current == *name) return {};
    return base::fail("Secure storage is already configured for another application");
  }
  const std::string* expected = nullptr;
  if (!service_.compare_exchange_strong(expected, name.get(), std::memory_order_acq_rel))
    return base::fail("Secure storage initialization failed");
  // Ownership passes only after the exchange has won. From then on service_ holds the string and
  // the destructor deletes it.
  name.release();
  return {};
}

base::Result<SecretKey> Storage::load_key(std::string_view key_name, bool create) {
  // The acquire load pairs with the acq_rel exchange, so the string's contents are visible once
  // the pointer is.
  const std::string* service = service_.load(std::memory_order_acquire);
  if (!service) return base::fail("Secure storage has not been initialized");
  {
    auto cache = cache_.lock();
    if (!cache) return base::fail("Secure key cache unavailable");
    // A hit returns a copy of the cached key. The lock scope ends before any store call.
    if (auto hit = (*cache)->find(key_name); hit != (*cache)->end()) return hit->second;
  }  // never held during a store call

  auto store = open_store_();
  if (!store) return base::fail("The login Keychain is unavailable");

  auto lookup = (*store)->find(*service, key_name);
  switch (lookup.outcome) {
    case platform::KeyStore::Found::found:
      // A stored entry of another length is refused, never padded or cut.
      if (lookup.data.size() != SecretKey::size) return base::fail("Invalid Keychain storage key");
      return SecretKey(std::span<const unsigned char, SecretKey::size>(lookup.data.data(), SecretKey::size));
    case platform::KeyStore::Found::not_found:
      // Without create, a missing key takes the same failure path as a failed lookup.
      if (create) break;
      [[fallthrough]];
    case platform::KeyStore::Found::failed:
      return base::fail("The secure storage key is missing, locked, or inaccessible");
  }

  SecretKey fresh;
  if (auto drawn = platform::fill_random(fresh.mutable_bytes().data(), SecretKey::size); !drawn)
    return base::fail(drawn.error());
  switch ((*store)->add(*service, key_name, fresh.bytes())) {
    case platform::KeyStore::Added::added:
      return fresh;
    case platform::KeyStore::Added::duplicate:
      // Someone else stored it first: use theirs, so every blob is sealed
      // under the one stored key. `fresh` is wiped on the way out.
      store->reset();
      return load_key(key_name, false);
    case platform::KeyStore::Added::failed:
      break;
  }
  return base::fail("Could not create the secure storage key in Keychain");
}

base::Result<base::SecretBytes> Storage::protect(std::span<const unsigned char> data, bool seal,
                                                 std::string_view key_name) {
  // Only sealing may create a key. Opening under a name that has no key fails instead.
  auto key = load_key(key_name, seal);
  if (!key) return base::fail(key.error());
  {
    auto cache = cache_.lock();
    if (!cache) return base::fail("Secure key cache unavailable");
    (*cache)->insert_or_assign(std::string(key_name), *key);  // the replaced copy wipes itself
  }
  // The key is cached only after a successful load, so a failed lookup is tried again on the next
  // call.
  if (seal) {
    auto blob = portable_crypto::seal(key->bytes(), key_name, data);
    if (!blob) return base::fail(blob.error());
    return base::SecretBytes(blob->begin(), blob->end());
  }
  return portable_crypto::open(key->bytes(), key_name, data);
}

void Storage::poison_key_cache_for_testing() {
  // The exception unwinds while the cache guard is held, which leaves the lock failed. Later
  // load_key and protect calls then return "Secure key cache unavailable".
  try {
    auto cache = cache_.lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
}

Storage& process_storage() {
  // Never destroyed: blocking-pool tasks may still use it while the
  // process exits.
  static Storage* storage = new Storage([] { return platform::open_default_key_store(); });
  return *storage;
}

base::Status initialize(std::string_view identifier) { return process_storage().initialize(identifier); }

base::Result<SecretKey> load_key(std::string_view key_name, bool create) {
  return process_storage().load_key(key_name, create);
}

base::Result<base::SecretBytes> protect(std::span<const unsigned char> data, bool seal, std::string_view key_name) {
  return process_storage().protect(data, seal, key_name);
}

}  // namespace macos_storage
