// Storage keys in the real gnome-keyring of the test session, and without
// any Secret Service at all.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "platform/helpers.hpp"
#include "secure/macos_storage.hpp"
#include "secure/sealed.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using Bytes = std::vector<unsigned char>;
using test_support::run_program;

const std::string app = "com.brevimark.desktop";
const std::string service = "com.brevimark.desktop.secure-storage.v1";
constexpr const char* child_variable = "BREVIMARK_STORAGE_CHILD_KEY";

// Started again as a child by NoSecretService below: seal and open under the
// given name through the process storage, print both answers, and exit
// before any test runs.
[[maybe_unused]] const bool child_done = [] {
  const char* name = std::getenv(child_variable);
  if (!name) return false;
  std::string out;
  // The run expects no line from this step, so initialize must succeed without any keyring; an
  // error here would add a third line and fail the comparison.
  if (auto initialized = macos_storage::initialize(app); !initialized) out += initialized.error() + "\n";
  auto sealed = macos_storage::protect(base::byte_span("secret"), true, name);
  out += (sealed ? std::string("sealed") : sealed.error()) + "\n";
  // The blob only has to pass the format check so that opening reaches the key lookup; the 32
  // filler bytes are never used because no item exists under the name.
  Bytes blob = *portable_crypto::seal(Bytes(32, 1), name, base::byte_span("x"));
  auto opened = macos_storage::protect(blob, false, name);
  out += (opened ? std::string("opened") : opened.error()) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  // std::_Exit skips static destructors and atexit handlers, so the child never reaches the test
  // runner and its standard output holds only the lines above.
  std::_Exit(0);
}();

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string search(const std::string& account) {
  // secret-tool writes the attributes to standard error.
  return run_program({"secret-tool", "search", "--all", "service", service, "account", account}, {}, std::nullopt,
                     true)
      .out;
}
Bytes lookup(const std::string& account) {
  return bytes_of(run_program({"secret-tool", "lookup", "service", service, "account", account}).out);
}
// Counts items in secret-tool search output by their "[/" headers: one at the very start, then one
// after each newline. For example, "[/a]\nx\n[/b]\n" gives 1 + 1 = 2.
int count_items(const std::string& listed) {
  int items = listed.starts_with("[/") ? 1 : 0;
  for (std::size_t at = 0; (at = listed.find("\n[/", at)) != std::string::npos; ++at) ++items;
  return items;
}

// A fresh UUID per call keeps each test on its own account in the shared session keyring, so runs
// never see each other's items.
std::string new_key_name() { return "slot-" + base::new_uuid_text() + ".protected"; }

TEST(KeyringStorage, FirstSealCreatesOneItemThatOtherProgramsSeeAndTheNextProcessReads) {
  ASSERT_TRUE(macos_storage::initialize(app));
  // The second call with the same identifier must also succeed.
  ASSERT_TRUE(macos_storage::initialize(app));
  const std::string name = new_key_name();
  auto blob = macos_storage::protect(base::byte_span("password=hunter2"), true, name);
  ASSERT_TRUE(blob) << blob.error();

  // The item must be visible to another program, secret-tool, under the same service and account
  // attributes.
  std::string listed = search(name);
  EXPECT_EQ(count_items(listed), 1) << listed;
  EXPECT_NE(listed.find("attribute.account = " + name), std::string::npos) << listed;
  const Bytes stored = lookup(name);
  // The stored secret is the raw 32-byte key, not a wrapped or encoded form.
  ASSERT_EQ(stored.size(), 32u);
  // Opening the blob outside Storage, with only the keyring bytes and the name, shows the name is
  // the additional data and no other secret is involved.
  auto direct = portable_crypto::open(stored, name, *blob);
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(Bytes(direct->begin(), direct->end()), bytes_of("password=hunter2"));

  // A later process finds the key in the keyring and makes no other.
  macos_storage::Storage next([] { return platform::open_default_key_store(); });
  ASSERT_TRUE(next.initialize(app));
  auto opened = next.protect(*blob, false, name);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), bytes_of("password=hunter2"));
  // Sealing again through the new instance must reuse the found item: still one item, with bytes
  // unchanged.
  ASSERT_TRUE(next.protect(base::byte_span("again"), true, name));
  EXPECT_EQ(count_items(search(name)), 1);
  EXPECT_EQ(lookup(name), stored);
}

TEST(KeyringStorage, OpeningUnderAnUnknownNameCreatesNoItem) {
  macos_storage::Storage storage([] { return platform::open_default_key_store(); });
  ASSERT_TRUE(storage.initialize(app));
  const std::string name = new_key_name();
  Bytes blob = *portable_crypto::seal(Bytes(32, 9), name, base::byte_span("x"));
  auto opened = storage.protect(blob, false, name);
  ASSERT_FALSE(opened);
  // A lookup that finds nothing on the opening path reports this message instead of creating a
  // key.
  EXPECT_EQ(opened.error(), "The secure storage key is missing, locked, or inaccessible");
  EXPECT_EQ(count_items(search(name)), 0);
}

TEST(KeyringStorage, AnExistingItemIsNeverReplaced) {
  macos_storage::Storage storage([] { return platform::open_default_key_store(); });
  ASSERT_TRUE(storage.initialize(app));

  // 16 bytes: refused for sealing and opening, and left as it is.
  const std::string short_name = new_key_name();
  const std::string short_key(16, 'k');
  // Plants a 16-byte secret under the exact attributes Storage uses, so Storage finds an existing
  // item of the wrong length.
  ASSERT_EQ(run_program({"secret-tool", "store", "--label=x", "service", service, "account", short_name}, short_key)
                .exit_status,
            0);
  Bytes blob = *portable_crypto::seal(Bytes(32, 9), short_name, base::byte_span("x"));
  // Both sealing and opening reject the short item with the same message, and neither replaces it.
  for (bool seal : {true, false}) {
    auto result = storage.protect(blob, seal, short_name);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Invalid Keychain storage key");
  }
  EXPECT_EQ(lookup(short_name), bytes_of(short_key));
  EXPECT_EQ(count_items(search(short_name)), 1);

  // 32 bytes made elsewhere: used as the key, and left as it is.
  const std::string name = new_key_name();
  const std::string key(32, 'K');
  ASSERT_EQ(run_program({"secret-tool", "store", "--label=x", "service", service, "account", name}, key).exit_status,
            0);
  auto sealed = storage.protect(base::byte_span("value"), true, name);
  ASSERT_TRUE(sealed) << sealed.error();
  // The externally made 32 bytes open the new blob, so Storage used them as the key as they were.
  EXPECT_TRUE(portable_crypto::open(bytes_of(key), name, *sealed));
  EXPECT_EQ(lookup(name), bytes_of(key));
  EXPECT_EQ(count_items(search(name)), 1);
}

// No session bus, or a bus on which no Secret Service runs or can be
// started: the keyring is unavailable, there is no fallback, and nothing is
// written anywhere.
TEST(NoSecretService, BothDirectionsReportTheKeyringUnavailableAndWriteNothing) {
  // The test binary is started again as the child; child_done notices the variable and runs before
  // any test.
  const std::string executable = platform::executable_path()->string();
  struct Case {
    const char* what;
    bool own_bus;
  } cases[] = {{"no session bus", false}, {"a session bus without a keyring", true}};
  for (const auto& c : cases) {
    // Each case gets its own root. HOME and every XDG directory point inside it, so any file the
    // child might write is found by the scan below.
    test_support::TempDir root;
    for (const char* folder : {"home", "data", "config", "cache", "run"})
      std::filesystem::create_directory(root / folder);
    const std::string name = new_key_name();
    // The bus address names a socket that is never created, so without dbus-run-session the child
    // has no session bus. The last entry makes the child take the child_done path under the new
    // name.
    std::vector<std::string> environment = {
        "PATH=/usr/bin:/bin",
        "HOME=" + (root / "home").string(),
        "XDG_DATA_HOME=" + (root / "data").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_CACHE_HOME=" + (root / "cache").string(),
        "XDG_RUNTIME_DIR=" + (root / "run").string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string(),
        std::string(child_variable) + "=" + name,
    };
    std::vector<std::string> argv = {executable};
    test_support::TempDir config_dir;  // outside the watched tree
    if (c.own_bus) {
      // A session bus that knows no services, so none can be started on it.
      auto config = config_dir / "session.conf";
      // The config allows every send and ownership but declares no services, so no Secret Service
      // can be activated on this bus.
      test_support::write_file(config,
                               "<busconfig><type>session</type><listen>unix:tmpdir=" + config_dir.path().string() +
                                   "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                   "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                   "<allow own=\"*\"/></policy></busconfig>\n");
      // dbus-run-session starts the bus and sets its own session address for the child, replacing
      // the dead address from the environment.
      argv = {"dbus-run-session", "--config-file=" + config.string(), "--", executable};
    }

    auto child = run_program(argv, {}, environment);
    EXPECT_EQ(child.exit_status, 0) << c.what;
    // Both the sealing and the opening call fail the same way because the store cannot be opened.
    EXPECT_EQ(child.out,
              "The login Keychain is unavailable\n"
              "The login Keychain is unavailable\n")
        << c.what;

    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path()))
      if (!entry.is_directory()) written.push_back(entry.path().string());
    // gtest builds the streamed message only when the expectation fails, so front() is reached
    // only when the list is non-empty.
    EXPECT_TRUE(written.empty()) << c.what << ": " << written.front();
    // The search runs against the real session keyring of the test, which the child could not
    // reach, and must find no item under the name.
    EXPECT_EQ(count_items(search(name)), 0) << c.what;
  }
}

}  // namespace
