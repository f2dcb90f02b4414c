// The Secret Service key store against the real gnome-keyring of the test
// session (a private D-Bus session with an unlocked login keyring).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "platform/key_store.hpp"
#include "support/run_program.hpp"

namespace {

using Bytes = std::vector<unsigned char>;
using platform::KeyStore;
using test_support::run_program;

// Both overloads give plain byte vectors, so secrets from the store and from secret-tool compare
// with ==.
Bytes bytes_of(const base::SecretBytes& data) { return Bytes(data.begin(), data.end()); }
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Each item in secret-tool's search listing begins with a line starting "[/". The function counts
// those that follow a newline, plus one if the text opens with one. For example,
// "[/a]\n...\n[/b]\n" gives 1 + 1 = 2.
int count_items(const std::string& search_output) {
  int items = 0;
  // Stepping past each hit keeps the same match from being counted twice.
  for (std::size_t at = 0; (at = search_output.find("\n[/", at)) != std::string::npos; ++at) ++items;
  return items + (search_output.starts_with("[/") ? 1 : 0);
}

struct SecretServiceStoreTest : ::testing::Test {
  // Every test has its own service name: tests run side by side in one keyring.
  std::string service = "com.brevimark.test." + base::new_uuid_text();
  std::unique_ptr<KeyStore> store;

  void SetUp() override {
    // Each test opens the session's default key store anew; a failure stops the test with the
    // store's message.
    auto opened = platform::open_default_key_store();
    ASSERT_TRUE(opened) << opened.error();
    store = std::move(*opened);
  }

  std::string search(const std::string& account) {
    // secret-tool writes the attributes to standard error.
    return run_program({"secret-tool", "search", "--all", "service", service, "account", account}, {}, std::nullopt,
                       true)
        .out;
  }
  // lookup prints just the secret of a matching item, which checks the bytes another program would
  // read.
  Bytes lookup(const std::string& account) {
    return bytes_of(run_program({"secret-tool", "lookup", "service", service, "account", account}).out);
  }
};

// add only ever creates: a second add reports duplicate and leaves the first secret in place.
TEST_F(SecretServiceStoreTest, AddsOnceAndNeverReplacesTheItem) {
  const Bytes first(32, 0xa1), second(32, 0xb2);
  // The service name is new for this test, so nothing matches yet.
  EXPECT_EQ(store->find(service, "key").outcome, KeyStore::Found::not_found);
  EXPECT_EQ(store->add(service, "key", first), KeyStore::Added::added);

  auto found = store->find(service, "key");
  ASSERT_EQ(found.outcome, KeyStore::Found::found);
  EXPECT_EQ(bytes_of(found.data), first);

  EXPECT_EQ(store->add(service, "key", second), KeyStore::Added::duplicate);
  EXPECT_EQ(bytes_of(store->find(service, "key").data), first);

  // Other programs see the one item, with its binary secret intact.
  std::string listed = search("key");
  EXPECT_EQ(count_items(listed), 1) << listed;
  EXPECT_NE(listed.find("attribute.service = " + service), std::string::npos) << listed;
  EXPECT_NE(listed.find("attribute.account = key"), std::string::npos) << listed;
  // The item carries a named schema as well as the two attributes.
  EXPECT_NE(listed.find("schema = com.brevimark.desktop.Key"), std::string::npos) << listed;
  EXPECT_EQ(lookup("key"), first);
  // Items are told apart by both attributes.
  EXPECT_EQ(store->find(service, "other").outcome, KeyStore::Found::not_found);
  EXPECT_EQ(store->find(service + ".x", "key").outcome, KeyStore::Found::not_found);
}

TEST_F(SecretServiceStoreTest, AnItemMadeByAnotherProgramIsFoundAndKept) {
  // The explicit length of 16 keeps the embedded NUL and the control bytes that follow it.
  const std::string theirs("short\0key\x01\x02\x03\x04\x05\x06\x07", 16);
  // This item is made by secret-tool, outside the store, under the same two attributes the store
  // uses.
  auto stored = run_program({"secret-tool", "store", "--label=other", "service", service, "account", "key"}, theirs);
  ASSERT_EQ(stored.exit_status, 0);

  auto found = store->find(service, "key");
  ASSERT_EQ(found.outcome, KeyStore::Found::found);
  EXPECT_EQ(bytes_of(found.data), bytes_of(theirs));
  // An existing item blocks add even when the store did not create it, and its secret stays as
  // written.
  EXPECT_EQ(store->add(service, "key", Bytes(32, 0x11)), KeyStore::Added::duplicate);
  EXPECT_EQ(lookup("key"), bytes_of(theirs));
  EXPECT_EQ(count_items(search("key")), 1);
}

TEST_F(SecretServiceStoreTest, NamesThatCannotBeSentExactlyAreRefused) {
  // The real "key" item exists first, so a name cut short to "key" would hit it.
  ASSERT_EQ(store->add(service, "key", Bytes(32, 0x21)), KeyStore::Added::added);
  // Cut at the NUL, this name would be "key".
  for (std::string account : {std::string("key\0x", 5), std::string("\xff\xfe")}) {
    // Both calls report failed rather than not_found or added, so a refused name is never taken
    // for a missing item.
    EXPECT_EQ(store->find(service, account).outcome, KeyStore::Found::failed);
    EXPECT_EQ(store->add(service, account, Bytes(32, 0x22)), KeyStore::Added::failed);
  }
  // Nothing was written under a mangled name, and the original secret is unchanged.
  EXPECT_EQ(count_items(search("key")), 1);
  EXPECT_EQ(lookup("key"), Bytes(32, 0x21));
}

// Two processes creating the same new key at once leave two items; every
// reader must then settle on the same one, the older.
TEST_F(SecretServiceStoreTest, TwoItemsOfOneNameResolveToTheOlder) {
  // The items are made straight through libsecret, because the store's own add refuses to make a
  // second item with the same attributes.
  GError* error = nullptr;
  SecretService* secret_service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  ASSERT_TRUE(secret_service);
  SecretCollection* collection = secret_collection_for_alias_sync(secret_service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_TRUE(collection);
  // The table has no free functions, so it only borrows its keys and values; service must outlive
  // it.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), service.data());
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>("key"));
  // The 0x01 item is created first, so it is the older one that readers must choose.
  for (unsigned char fill : {0x01, 0x02}) {
    std::string secret(32, static_cast<char>(fill));
    // The "application/octet-stream" content type marks the secret as binary.
    SecretValue* value = secret_value_new(secret.data(), 32, "application/octet-stream");
    SecretItem* item = secret_item_create_sync(collection, nullptr, attributes, "race", value,
                                               SECRET_ITEM_CREATE_NONE, nullptr, &error);
    ASSERT_TRUE(item) << (error ? error->message : "");
    secret_value_unref(value);
    g_object_unref(item);
  }
  g_hash_table_unref(attributes);
  g_object_unref(collection);
  g_object_unref(secret_service);
  // Two items now answer to the same service and account.
  ASSERT_EQ(count_items(search("key")), 2);

  // Repeated finds must return the older item every time, not whichever one the service happens to
  // list first.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bytes_of(store->find(service, "key").data), Bytes(32, 0x01));
  // Either item existing makes add answer duplicate, so the count stays at two.
  EXPECT_EQ(store->add(service, "key", Bytes(32, 0x03)), KeyStore::Added::duplicate);
  EXPECT_EQ(count_items(search("key")), 2);
}

}  // namespace
