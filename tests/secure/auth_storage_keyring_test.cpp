// Sign-in slots through the real gnome-keyring of the test session.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/uuid.hpp"
#include "platform/key_store.hpp"
#include "secure/auth_storage.hpp"
#include "secure/macos_storage.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::run_program;

const framework::Caller main_page{"main", "brevimark://localhost/", "brevimark://localhost"};

// A fresh storage stands for a new process: its key cache starts empty.
struct Process {
  // Each Storage opens the default key store through this opener. slots' protect callback forwards
  // to storage, which is declared first and so is built before slots.
  macos_storage::Storage storage{[] { return platform::open_default_key_store(); }};
  auth_storage::AuthStorage slots;
  explicit Process(const fs::path& data)
      : slots([data]() -> base::Result<fs::path> { return data; },
              [this](std::span<const unsigned char> b, bool s, std::string_view n) { return storage.protect(b, s, n); }) {
    // initialize is checked in the constructor so every protect call below runs on a ready
    // storage.
    EXPECT_TRUE(storage.initialize("com.brevimark.desktop"));
  }
};

TEST(KeyringSlots, ASlotSurvivesTheProcessAndADeletedKeyIsReportedThenReplaced) {
  test_support::TempDir temp;
  // A fresh UUID gives a slot name that no earlier run left in the session keyring.
  const std::string slot = "brevimark-desktop-auth-flow-" + base::new_uuid_text() + "-code-verifier";
  ASSERT_TRUE(auth_storage::valid_key(slot)) << slot;
  {
    Process first(temp.path());
    ASSERT_TRUE(auth_storage::auth_storage_set(main_page, first.slots, slot, "verifier-1"));
  }
  {
    Process second(temp.path());
    auto read = auth_storage::auth_storage_get(main_page, second.slots, slot);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(**read, "verifier-1");
  }
  // secret-tool removes this slot's keyring entry, whose service and account names are shown here.
  // The file on disk then outlives its key.
  ASSERT_EQ(run_program({"secret-tool", "clear", "service", "com.brevimark.desktop.secure-storage.v1", "account",
                         slot + ".protected"})
                .exit_status,
            0);
  Process third(temp.path());
  // A new process finds the file but no key and reports the key error. A following set makes a new
  // key and seals again.
  EXPECT_EQ(auth_storage::auth_storage_get(main_page, third.slots, slot).error(),
            "The secure storage key is missing, locked, or inaccessible");
  ASSERT_TRUE(auth_storage::auth_storage_set(main_page, third.slots, slot, "verifier-2"));
  EXPECT_EQ(**auth_storage::auth_storage_get(main_page, third.slots, slot), "verifier-2");
}

}  // namespace
