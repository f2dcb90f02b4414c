// A store of small secret items, each named by a service and an account:
// the user's login keyring. Items are only looked up and added; this
// program never changes or removes one.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/secret_bytes.hpp"

namespace platform {

class KeyStore {
 public:
  enum class Found { found, not_found, failed };
  struct Lookup {
    Found outcome = Found::failed;
    base::SecretBytes data;  // the item's bytes when found
  };
  enum class Added { added, duplicate, failed };

  virtual ~KeyStore() = default;

  // not_found only when no item with this service and account exists at
  // all, locked ones included; failed for every other doubt (locked, access
  // refused, no answer).
  virtual Lookup find(std::string_view service, std::string_view account) = 0;

  // Adds the item unless one with this service and account already exists
  // (duplicate); an existing item is never replaced.
  virtual Added add(std::string_view service, std::string_view account, std::span<const unsigned char> data) = 0;
};

// The user's default store: the Secret Service's default collection over
// the session bus. Fails when there is no session bus, no Secret Service or
// no default collection; there is no fallback.
base::Result<std::unique_ptr<KeyStore>> open_default_key_store();

}  // namespace platform
