// An in-memory key store for the storage logic's tests: items by service
// and account, counts of every call, and switches for the store's failures.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/key_store.hpp"
#include "secure/macos_storage.hpp"

namespace test_support {

class MemoryKeyStore {
 public:
  using Bytes = std::vector<unsigned char>;
  using Key = std::pair<std::string, std::string>;  // service, account

  // Switches and state, shared by every store handle the opener gives out.
  struct State {
    std::mutex mutex;
    std::map<Key, Bytes> items;
    int opens = 0, finds = 0, adds = 0;
    bool open_fails = false;
    bool find_fails = false;  // e.g. the keyring is locked
    bool add_fails = false;
    // Runs before an add takes effect, e.g. another process adding first.
    std::function<void(std::map<Key, Bytes>&)> before_add;
  };

  std::shared_ptr<State> state = std::make_shared<State>();

  macos_storage::StoreOpener opener() const {
    return [state = state]() -> base::Result<std::unique_ptr<platform::KeyStore>> {
      std::lock_guard lock(state->mutex);
      ++state->opens;
      if (state->open_fails) return base::fail("no store");
      return std::make_unique<Handle>(state);
    };
  }

  std::map<Key, Bytes> items() const {
    std::lock_guard lock(state->mutex);
    return state->items;
  }
  int opens() const { return state->opens; }
  int finds() const { return state->finds; }
  int adds() const { return state->adds; }

 private:
  class Handle final : public platform::KeyStore {
   public:
    explicit Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}

    Lookup find(std::string_view service, std::string_view account) override {
      std::lock_guard lock(state_->mutex);
      ++state_->finds;
      if (state_->find_fails) return {};
      auto it = state_->items.find({std::string(service), std::string(account)});
      if (it == state_->items.end()) return {Found::not_found, {}};
      return {Found::found, base::SecretBytes(it->second.begin(), it->second.end())};
    }

    Added add(std::string_view service, std::string_view account, std::span<const unsigned char> data) override {
      std::lock_guard lock(state_->mutex);
      ++state_->adds;
      if (state_->add_fails) return Added::failed;
      if (state_->before_add) state_->before_add(state_->items);
      Key key{std::string(service), std::string(account)};
      if (state_->items.contains(key)) return Added::duplicate;
      state_->items[key] = Bytes(data.begin(), data.end());
      return Added::added;
    }

   private:
    std::shared_ptr<State> state_;
  };
};

}  // namespace test_support
