// The key store on the Secret Service (gnome-keyring and the like) through
// libsecret. Items carry the attributes "service" and "account" and 32
// binary bytes of secret.
//
// The Secret Service is weaker than the store this program needs in two
// ways, and both are closed here: creating an item next to an existing one
// with the same attributes simply makes a second item (and the "replace"
// mode would overwrite the first), and a plain lookup skips locked items
// and answers "nothing" without an error. So every lookup includes locked
// items and asks to unlock them, an item is only created after such a
// lookup found none at all, and never with "replace".
#include <libsecret/secret.h>

#include <mutex>
#include <string>
#include <tuple>

#include "platform/key_store.hpp"

namespace platform {
namespace {

// Items we create are tagged with this schema; lookups match on the two
// attributes alone, so an item made by another tool is found as well.
const SecretSchema item_schema = [] {
  SecretSchema schema{};
  schema.name = "com.brevimark.desktop.Key";
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}();

constexpr const char* content_type = "application/octet-stream";

// One process-wide connection to the service: the check for an existing
// item and the creation happen under this lock, so two threads of this
// process cannot both create the same item.
std::mutex store_mutex;

template <class T>
struct ObjectUnref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using Object = std::unique_ptr<T, ObjectUnref<T>>;

struct ErrorBox {
  GError* error = nullptr;
  ~ErrorBox() { g_clear_error(&error); }
  std::string text() const { return error ? error->message : "unknown error"; }
};

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// The two attributes as a GLib table; the strings are owned here.
class Attributes {
 public:
  Attributes(std::string_view service, std::string_view account)
      : service_(service), account_(account), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("service"), service_.data());
    g_hash_table_insert(table_, const_cast<char*>("account"), account_.data());
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  GHashTable* table() const { return table_; }

 private:
  std::string service_, account_;
  GHashTable* table_;
};

// D-Bus carries attributes as UTF-8 C strings: a name with a NUL would be
// cut short and match another item, and one that is not UTF-8 cannot be sent.
bool sendable(std::string_view text) {
  return text.empty() || g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

std::string object_path(SecretItem* item) { return g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)); }

// Two processes may still race to create the same new item. Every reader
// then settles on the same one: the oldest, ties broken by object path.
SecretItem* oldest(GList* items) {
  SecretItem* best = nullptr;
  auto rank = [](SecretItem* item) {
    std::string path = object_path(item);
    return std::make_tuple(secret_item_get_created(item), path.size(), path);
  };
  for (GList* node = items; node; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (!best || rank(item) < rank(best)) best = item;
  }
  return best;
}

class SecretServiceStore final : public KeyStore {
 public:
  SecretServiceStore(Object<SecretService> service, Object<SecretCollection> collection)
      : service_(std::move(service)), collection_(std::move(collection)) {}

  Lookup find(std::string_view service, std::string_view account) override {
    if (!sendable(service) || !sendable(account)) return {};
    std::lock_guard lock(store_mutex);
    ItemList found;
    if (!search(service, account, SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS, found)) return {};
    if (!found.items) return {Found::not_found, {}};
    SecretItem* item = oldest(found.items);
    // Still locked: the user refused or could not be asked. That is not
    // "missing", so the caller must not create a replacement.
    if (secret_item_get_locked(item)) return {};
    SecretValue* value = secret_item_get_secret(item);
    if (!value) return {};
    gsize length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(secret_value_get(value, &length));
    Lookup result{Found::found, base::SecretBytes(bytes, bytes + length)};
    secret_value_unref(value);
    return result;
  }

  Added add(std::string_view service, std::string_view account, std::span<const unsigned char> data) override {
    if (!sendable(service) || !sendable(account)) return Added::failed;
    std::lock_guard lock(store_mutex);
    {
      ItemList existing;
      if (!search(service, account, SECRET_SEARCH_NONE, existing)) return Added::failed;
      if (existing.items) return Added::duplicate;
    }

    Attributes attributes(service, account);
    std::string label = std::string(service) + "/" + std::string(account);
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                          static_cast<gssize>(data.size()), content_type);
    ErrorBox error;
    Object<SecretItem> created(secret_item_create_sync(collection_.get(), &item_schema, attributes.table(),
                                                       label.c_str(), value, SECRET_ITEM_CREATE_NONE,
                                                       nullptr, &error.error));
    secret_value_unref(value);
    if (!created) return Added::failed;

    // Another process may have created the same item meanwhile; then only
    // the oldest counts and ours is a duplicate that nobody reads.
    ItemList now;
    if (search(service, account, SECRET_SEARCH_NONE, now) && now.items &&
        object_path(oldest(now.items)) != object_path(created.get()))
      return Added::duplicate;
    return Added::added;
  }

 private:
  bool search(std::string_view service, std::string_view account, int flags, ItemList& out) {
    Attributes attributes(service, account);
    ErrorBox error;
    out.items = secret_service_search_sync(service_.get(), nullptr, attributes.table(),
                                           static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | flags), nullptr,
                                           &error.error);
    return error.error == nullptr;
  }

  Object<SecretService> service_;
  Object<SecretCollection> collection_;
};

}  // namespace

base::Result<std::unique_ptr<KeyStore>> open_default_key_store() {
  std::lock_guard lock(store_mutex);
  ErrorBox error;
  Object<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error));
  if (!service) return base::fail("Secret Service unavailable: " + error.text());
  Object<SecretCollection> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error.error));
  if (!collection) return base::fail("No default keyring: " + error.text());
  return std::make_unique<SecretServiceStore>(std::move(service), std::move(collection));
}

}  // namespace platform
