/*
 * Exercises macos_storage::Storage over an in-memory key store whose shared state records items
 * and counts of opens, finds and adds. Tests use those counts and items to check when the store is
 * opened and when a key is created. initialize binds the application and so the service; protect
 * with true seals and with false opens, loading or creating a per-name 32-byte key. Keys are
 * cached per instance, so a second Storage on the same opener stands in for a new process. Failure
 * switches and a before-add hook drive the error paths and a concurrent add.
 */
#include "secure/macos_storage.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "secure/memory_key_store.hpp"
#include "secure/sealed.hpp"

namespace {

using Bytes = std::vector<unsigned char>;
using test_support::MemoryKeyStore;

const std::string app = "com.brevimark.desktop";
// Items created after initialize(app) are filed under this service, as the first initialize test
// checks.
const std::string service = "com.brevimark.desktop.secure-storage.v1";

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes plain(const base::SecretBytes& secret) { return Bytes(secret.begin(), secret.end()); }

struct StorageTest : ::testing::Test {
  MemoryKeyStore store;
  // The opener captures the same shared state as store, so the fixture's checks see every call the
  // storage makes.
  macos_storage::Storage storage{store.opener()};

  // A failed ASSERT in SetUp stops the test before its body runs.
  void SetUp() override { ASSERT_TRUE(storage.initialize(app)); }
};

TEST(StorageInitialize, SameIdentifierAgainIsHarmlessAnotherIsRefused) {
  MemoryKeyStore store;
  macos_storage::Storage storage(store.opener());
  EXPECT_TRUE(storage.initialize(app));
  EXPECT_TRUE(storage.initialize(app));
  auto other = storage.initialize("com.example.other");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Secure storage is already configured for another application");

  // The first service name stays in force.
  ASSERT_TRUE(storage.protect(bytes("x"), true, "k"));
  ASSERT_EQ(store.items().size(), 1u);
  EXPECT_EQ(store.items().begin()->first, (MemoryKeyStore::Key{service, "k"}));
}

TEST(StorageInitialize, ProtectBeforeInitializeFailsWithoutTouchingTheStore) {
  MemoryKeyStore store;
  macos_storage::Storage storage(store.opener());
  for (bool seal : {true, false}) {
    auto result = storage.protect(bytes("x"), seal, "k");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Secure storage has not been initialized");
  }
  // No open at all shows the initialization check comes before any access to the store.
  EXPECT_EQ(store.opens(), 0);
}

TEST_F(StorageTest, FirstSealCreatesOneItemAndLaterCallsUseTheCache) {
  auto blob = storage.protect(bytes("secret value"), true, "slot.protected");
  ASSERT_TRUE(blob) << blob.error();
  auto items = store.items();
  ASSERT_EQ(items.size(), 1u);
  const auto& [name, key] = *items.begin();
  EXPECT_EQ(name, (MemoryKeyStore::Key{service, "slot.protected"}));
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(store.adds(), 1);

  // The blob is sealed under the stored key, with the name as authenticated data.
  auto direct = portable_crypto::open(key, "slot.protected", *blob);
  ASSERT_TRUE(direct);
  EXPECT_EQ(plain(*direct), bytes("secret value"));

  // Taking the count here isolates the calls below. Equal counts afterwards mean both the second
  // seal and the open used the cached key.
  const int opens = store.opens();
  auto again = storage.protect(bytes("other"), true, "slot.protected");
  auto opened = storage.protect(*blob, false, "slot.protected");
  ASSERT_TRUE(again && opened);
  EXPECT_EQ(plain(*opened), bytes("secret value"));
  EXPECT_EQ(store.opens(), opens);
  EXPECT_EQ(store.items().size(), 1u);
}

TEST_F(StorageTest, ANewProcessReadsTheStoredKeyInsteadOfMakingOne) {
  auto blob = storage.protect(bytes("kept"), true, "slot.protected");
  ASSERT_TRUE(blob);

  macos_storage::Storage next(store.opener());
  ASSERT_TRUE(next.initialize(app));
  auto opened = next.protect(*blob, false, "slot.protected");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(plain(*opened), bytes("kept"));
  // load_key returns the key read from the store, byte for byte the item the first instance
  // created; adds staying 1 confirms nothing new was written.
  auto key = next.load_key("slot.protected", false);
  ASSERT_TRUE(key);
  EXPECT_EQ(Bytes(key->bytes().begin(), key->bytes().end()), store.items().begin()->second);
  EXPECT_EQ(store.adds(), 1);
}

TEST_F(StorageTest, OpeningAnUnknownNameCreatesNothing) {
  auto blob = *portable_crypto::seal(Bytes(32, 7), "unknown", bytes("x"));
  // The loop repeats so the second attempt shows a failed lookup leaves nothing behind that would
  // let a later call succeed.
  for (int i = 0; i < 2; ++i) {
    auto opened = storage.protect(base::SecretBytes(blob.begin(), blob.end()), false, "unknown");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "The secure storage key is missing, locked, or inaccessible");
  }
  EXPECT_EQ(store.adds(), 0);
  EXPECT_TRUE(store.items().empty());
}

TEST_F(StorageTest, AnItemOfTheWrongLengthFailsAndStaysUntouched) {
  const Bytes short_key(16, 0x33);
  // Writing into the shared state bypasses add, so adds counts only the storage's own attempts and
  // must stay 0.
  store.state->items[{service, "slot.protected"}] = short_key;
  auto blob = *portable_crypto::seal(Bytes(32, 7), "slot.protected", bytes("x"));
  for (bool seal : {true, false}) {
    auto result = storage.protect(seal ? bytes("x") : blob, seal, "slot.protected");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Invalid Keychain storage key");
  }
  EXPECT_EQ(store.adds(), 0);
  EXPECT_EQ(store.items().at({service, "slot.protected"}), short_key);
}

TEST_F(StorageTest, ADuplicateOnAddRereadsTheKeyThatWon) {
  const Bytes theirs(32, 0xab);
  // The hook runs inside add, under the store's lock, and inserts a competing key. add then
  // reports a duplicate, as when another process adds first, and the storage must read back and
  // use the winner.
  store.state->before_add = [&](auto& items) { items[{service, "mail"}] = theirs; };
  auto blob = storage.protect(bytes("record"), true, "mail");
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(store.items().at({service, "mail"}), theirs);
  EXPECT_EQ(store.items().size(), 1u);
  // The blob opens with the other key, so the storage sealed with the key that won the race.
  auto opened = portable_crypto::open(theirs, "mail", *blob);
  ASSERT_TRUE(opened);
  EXPECT_EQ(plain(*opened), bytes("record"));
}

TEST_F(StorageTest, StoreFailuresGiveTheirMessagesAndCreateNothing) {
  const auto blob = *portable_crypto::seal(Bytes(32, 7), "k", bytes("x"));
  struct Case {
    const char* what;
    void (*arrange)(MemoryKeyStore::State&);
    bool seal;
    const char* message;
  } cases[] = {
      {"no store, sealing", [](auto& s) { s.open_fails = true; }, true, "The login Keychain is unavailable"},
      {"no store, opening", [](auto& s) { s.open_fails = true; }, false, "The login Keychain is unavailable"},
      // A lookup that fails (locked, refused) never leads to a new key.
      {"lookup fails, sealing", [](auto& s) { s.find_fails = true; }, true,
       "The secure storage key is missing, locked, or inaccessible"},
      {"lookup fails, opening", [](auto& s) { s.find_fails = true; }, false,
       "The secure storage key is missing, locked, or inaccessible"},
  };
  for (const auto& c : cases) {
    MemoryKeyStore fresh;
    // Each case uses a fresh store so its switch and counters affect no other case.
    c.arrange(*fresh.state);
    macos_storage::Storage storage(fresh.opener());
    ASSERT_TRUE(storage.initialize(app));
    auto result = storage.protect(c.seal ? bytes("x") : blob, c.seal, "k");
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.message) << c.what;
    EXPECT_EQ(fresh.adds(), 0) << c.what;
    EXPECT_TRUE(fresh.items().empty()) << c.what;
  }
}

TEST_F(StorageTest, AFailedAddIsReportedAndNothingIsCached) {
  store.state->add_fails = true;
  auto failed = storage.protect(bytes("x"), true, "k");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not create the secure storage key in Keychain");
  store.state->add_fails = false;
  ASSERT_TRUE(storage.protect(bytes("x"), true, "k"));
  // Two adds mean the failure was not cached: the second seal looked up and added again, and this
  // time it succeeded.
  EXPECT_EQ(store.adds(), 2);
  EXPECT_EQ(store.items().size(), 1u);
}

TEST_F(StorageTest, ABlobDoesNotOpenUnderAnotherNameWithEqualKeyBytes) {
  // Both names hold identical key bytes, so only the name used as additional data separates them,
  // and authentication fails.
  store.state->items[{service, "a"}] = Bytes(32, 0x11);
  store.state->items[{service, "b"}] = Bytes(32, 0x11);
  auto blob = storage.protect(bytes("x"), true, "a");
  ASSERT_TRUE(blob);
  auto moved = storage.protect(*blob, false, "b");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Secure storage authentication failed");
}

TEST_F(StorageTest, APoisonedKeyCacheRefusesEveryCall) {
  ASSERT_TRUE(storage.protect(bytes("x"), true, "k"));
  // After poisoning, even the name already cached a line above is refused, in both directions.
  storage.poison_key_cache_for_testing();
  for (bool seal : {true, false}) {
    auto result = storage.protect(bytes("x"), seal, "k");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Secure key cache unavailable");
  }
}

TEST_F(StorageTest, ConcurrentFirstSealsShareOneStoredKey) {
  constexpr int threads = 8;
  std::vector<base::Result<base::SecretBytes>> blobs(threads);
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < threads; ++i)
      workers.emplace_back([&, i] { blobs[i] = storage.protect(bytes("v" + std::to_string(i)), true, "shared"); });
  }
  // All workers join when the vector leaves the block above. One item means every racing first
  // seal ended on a single stored key, and each blob opens under it with its own plaintext.
  ASSERT_EQ(store.items().size(), 1u);
  const Bytes stored = store.items().begin()->second;
  for (int i = 0; i < threads; ++i) {
    ASSERT_TRUE(blobs[i]) << blobs[i].error();
    auto opened = portable_crypto::open(stored, "shared", *blobs[i]);
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(plain(*opened), bytes("v" + std::to_string(i)));
  }
}

}  // namespace
