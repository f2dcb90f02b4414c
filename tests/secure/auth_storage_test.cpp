// Sign-in slots over real sealed files in a temporary data folder and the
// in-memory key store.
#include "secure/auth_storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "secure/macos_storage.hpp"
#include "secure/memory_key_store.hpp"
#include "support/folder_flush.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::MemoryKeyStore;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

const framework::Caller main_page{"main", "brevimark://localhost/index.html", "brevimark://localhost"};

// Builds a temporary data folder, an in-memory key store, a Storage over it, and AuthStorage whose
// folder callback returns data and whose protect forwards to storage. Declaration order builds
// store, then storage, then slots.
struct Slots : ::testing::Test {
  TempDir temp;
  fs::path data = temp / "share" / "com.brevimark.desktop";
  MemoryKeyStore store;
  macos_storage::Storage storage{store.opener()};
  auth_storage::AuthStorage slots{[this]() -> base::Result<fs::path> { return data; },
                                  [this](std::span<const unsigned char> bytes, bool seal, std::string_view name) {
                                    return storage.protect(bytes, seal, name);
                                  }};

  // Storage must be initialized before slots can protect or open anything.
  void SetUp() override { ASSERT_TRUE(storage.initialize("com.brevimark.desktop")); }

  base::Result<std::optional<std::string>> get(std::string_view key, const framework::Caller& caller = main_page) {
    return auth_storage::auth_storage_get(caller, slots, key);
  }
  base::Status set(std::string_view key, std::string_view value, const framework::Caller& caller = main_page) {
    return auth_storage::auth_storage_set(caller, slots, key, value);
  }
  base::Status remove(std::string_view key, const framework::Caller& caller = main_page) {
    return auth_storage::auth_storage_remove(caller, slots, key);
  }
  // A slot file's temporary is ".<slot>.protected.tmp-<random>" beside it.
  bool temporary_left() const {
    for (const auto& entry : fs::directory_iterator(data))
      if (entry.path().filename().string().find(".tmp") != std::string::npos) return true;
    return false;
  }
};

// Builds a per-flow verifier key with length copies of c in the middle; the table below accepts 8
// to 64 characters there.
std::string flow(std::size_t length, char c = 'a') {
  return "brevimark-desktop-auth-flow-" + std::string(length, c) + "-code-verifier";
}

TEST(SlotNames, FixedNamesAndTheFlowPattern) {
  // Four exact fixed names are accepted, plus the flow pattern with letters, digits, '-' and '_'.
  // A changed case, trailing space, other characters, or an empty or out-of-range middle are
  // refused.
  const std::pair<std::string, bool> table[] = {
      {"brevimark-desktop-auth", true},
      {"brevimark-desktop-auth-user", true},
      {"brevimark-desktop-auth-code-verifier", true},
      {"brevimark-desktop-auth-flows-code-verifier", true},
      {"brevimark-desktop-auth ", false},
      {"Brevimark-desktop-auth", false},
      {"brevimark-desktop-auth-other", false},
      {"", false},
      {flow(7), false},
      {flow(8), true},
      {flow(64), true},
      {flow(65), false},
      {"brevimark-desktop-auth-flow-aZ09-_aZ09-_-code-verifier", true},
      {"brevimark-desktop-auth-flow-abcd.efgh-code-verifier", false},
      {"brevimark-desktop-auth-flow-abcdéfgh-code-verifier", false},
      {"brevimark-desktop-auth-flow-abcd/efgh-code-verifier", false},
      {"brevimark-desktop-auth-flow--code-verifier", false},
      {"brevimark-desktop-auth-flow-abcdefgh-code-verifier ", false},
  };
  for (const auto& [key, valid] : table) EXPECT_EQ(auth_storage::valid_key(key), valid) << key;
}

TEST_F(Slots, EveryRefusalIsTheSameSentenceAndTouchesNothing) {
  // Wrong window label, non-brevimark scheme, a port, another host, or an unparseable URL each
  // make the caller refused.
  const framework::Caller refused[] = {
      {"presentation", "brevimark://localhost/index.html", ""},
      {"main", "https://localhost/index.html", ""},
      {"main", "brevimark://localhost:8080/index.html", ""},
      {"main", "brevimark://evil.localhost/index.html", ""},
      {"main", "not a url", ""},
  };
  for (const auto& caller : refused) {
    EXPECT_EQ(set("brevimark-desktop-auth", "v", caller).error(), "Sign-in storage unavailable") << caller.url;
    EXPECT_EQ(get("brevimark-desktop-auth", caller).error(), "Sign-in storage unavailable");
    EXPECT_EQ(remove("brevimark-desktop-auth", caller).error(), "Sign-in storage unavailable");
  }
  for (auto key : {flow(7), flow(65), std::string("brevimark-desktop-auth ")}) {
    EXPECT_EQ(set(key, "v").error(), "Sign-in storage unavailable");
    EXPECT_EQ(get(key).error(), "Sign-in storage unavailable");
  }
  // Refusals neither create the data folder nor add a key to the store.
  EXPECT_FALSE(fs::exists(data));
  EXPECT_EQ(store.adds(), 0);
}

TEST_F(Slots, SetGetRemoveRoundTripWithSealedOwnerOnlyFiles) {
  // A slot never written reads as nullopt, and removing it still succeeds.
  EXPECT_EQ(*get("brevimark-desktop-auth"), std::nullopt);
  EXPECT_TRUE(remove("brevimark-desktop-auth"));

  const std::string secret = "refresh-token=abc123 \xc3\xa9";
  ASSERT_TRUE(set("brevimark-desktop-auth", secret));
  const fs::path file = data / "brevimark-desktop-auth.protected";
  const std::string blob = read_file(file);
  // The sealed file is the value's size plus 36 bytes and starts with the fixed eight-byte header.
  // The plaintext does not appear in it.
  EXPECT_EQ(blob.size(), secret.size() + 36);
  EXPECT_EQ(blob.substr(0, 8), std::string("BRVKMAC\x01", 8));
  EXPECT_EQ(blob.find("abc123"), std::string::npos);
  // The slot file is owner read and write only, and the folder is owner-only too.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(temporary_left());
  EXPECT_EQ(**get("brevimark-desktop-auth"), secret);

  // An empty value is a 36-byte file and reads back empty.
  ASSERT_TRUE(set(flow(8), ""));
  // With an empty value the file is the 36 bytes of overhead alone.
  EXPECT_EQ(fs::file_size(data / (flow(8) + ".protected")), 36u);
  EXPECT_EQ(**get(flow(8)), "");

  ASSERT_TRUE(remove("brevimark-desktop-auth"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(*get("brevimark-desktop-auth"), std::nullopt);
  // The key outlives the file and is used again.
  const int adds = store.adds();
  ASSERT_TRUE(set("brevimark-desktop-auth", "again"));
  EXPECT_EQ(store.adds(), adds);
  EXPECT_EQ(**get("brevimark-desktop-auth"), "again");
}

// The slots folder made by the first write is flushed into its parent; a
// file system that cannot flush folders is fine.
TEST_F(Slots, TheFolderMadeForTheSlotsIsFlushedIntoItsParent) {
  {
    // A flush error of EIO on the new folder fails the set with the generic message. EINVAL is
    // taken as a file system that cannot flush folders and is allowed. Removing data between the
    // two runs makes the second set create the folder again.
    test_support::FolderFlushFault fault(temp / "share", EIO);
    auto refused = set("brevimark-desktop-auth", "v");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Sign-in storage unavailable");
  }
  fs::remove_all(data);
  test_support::FolderFlushFault fault(temp / "share", EINVAL);
  ASSERT_TRUE(set("brevimark-desktop-auth", "v"));
  EXPECT_EQ(get("brevimark-desktop-auth").value(), "v");
}

TEST_F(Slots, ValueAndFileSizeLimits) {
  // Values may reach 262,144 bytes. One byte more is refused with "Sign-in value too large", and
  // the stored value is kept.
  const std::string largest(262144, 'v');
  ASSERT_TRUE(set("brevimark-desktop-auth", largest));
  EXPECT_EQ(**get("brevimark-desktop-auth"), largest);
  EXPECT_EQ(set("brevimark-desktop-auth", largest + "v").error(), "Sign-in value too large");
  EXPECT_EQ(**get("brevimark-desktop-auth"), largest);

  // Multibyte text counts in bytes: 131,072 two-byte letters fit, one more does not.
  std::string letters;
  // 131,072 letters of two bytes each are 262,144 bytes, exactly the limit.
  for (int i = 0; i < 131072; ++i) letters += "\xc3\xa9";
  EXPECT_TRUE(set("brevimark-desktop-auth-user", letters));
  EXPECT_EQ(set("brevimark-desktop-auth-user", letters + "\xc3\xa9").error(), "Sign-in value too large");

  // A file of the largest size is opened and judged by its content; one byte more is not read.
  const fs::path file = data / "brevimark-desktop-auth-code-verifier.protected";
  // Setting a value first creates the folder and the slot's key, so the rewritten file is judged
  // only by its size and content.
  ASSERT_TRUE(set("brevimark-desktop-auth-code-verifier", "key made"));
  // 270,336 is 262,144 plus 8,192. A file of that size is read and fails the format check, while
  // 270,337 fails before any read.
  write_file(file, std::string(270336, 'x'));
  EXPECT_EQ(get("brevimark-desktop-auth-code-verifier").error(), "Invalid secure storage format");
  write_file(file, std::string(270337, 'x'));
  EXPECT_EQ(get("brevimark-desktop-auth-code-verifier").error(), "Invalid protected sign-in");
}

TEST_F(Slots, OpenedContentMustBeUtf8AndWithinTheLimit) {
  const fs::path file = data / "brevimark-desktop-auth.protected";
  fs::create_directories(data);
  for (const std::string& plain : {std::string("\xff\xfe"), std::string(262145, 'v')}) {
    // Sealing the bad plaintexts directly under the slot's own file name lets them open, so only
    // the content checks reject them. The first is not UTF-8 and the second is one byte over the
    // limit.
    auto blob = storage.protect(base::byte_span(plain), true, "brevimark-desktop-auth.protected");
    ASSERT_TRUE(blob);
    write_file(file, std::string(blob->begin(), blob->end()));
    EXPECT_EQ(get("brevimark-desktop-auth").error(), "Invalid protected sign-in");
  }
}

// A file sealed for one slot does not open as another. It fails authentication for a slot with a
// key, and for a flow slot never written it reports the missing key.
TEST_F(Slots, AFileCopiedOverAnotherSlotDoesNotOpen) {
  ASSERT_TRUE(set("brevimark-desktop-auth", "first"));
  ASSERT_TRUE(set("brevimark-desktop-auth-user", "second"));
  fs::copy_file(data / "brevimark-desktop-auth.protected", data / "brevimark-desktop-auth-user.protected",
                fs::copy_options::overwrite_existing);
  EXPECT_EQ(get("brevimark-desktop-auth-user").error(), "Secure storage authentication failed");
  fs::copy_file(data / "brevimark-desktop-auth.protected", data / (flow(9) + ".protected"));
  EXPECT_EQ(get(flow(9)).error(), "The secure storage key is missing, locked, or inaccessible");
}

TEST_F(Slots, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  ASSERT_TRUE(set("brevimark-desktop-auth", "old"));
  // A folder where the slot file goes makes the rename fail.
  fs::create_directories(data / (flow(10) + ".protected") / "x");
  EXPECT_EQ(set(flow(10), "new").error(), "Could not protect sign-in on this computer");
  EXPECT_FALSE(temporary_left());
  EXPECT_EQ(get(flow(10)).error(), "Could not read protected sign-in");
  EXPECT_EQ(remove(flow(10)).error(), "Could not remove protected sign-in");

  // A failing key store leaves the slot file untouched.
  store.state->find_fails = true;
  macos_storage::Storage fresh(store.opener());
  ASSERT_TRUE(fresh.initialize("com.brevimark.desktop"));
  auth_storage::AuthStorage other([this]() -> base::Result<fs::path> { return data; },
                                  [&fresh](std::span<const unsigned char> b, bool s, std::string_view n) {
                                    return fresh.protect(b, s, n);
                                  });
  EXPECT_FALSE(auth_storage::auth_storage_set(main_page, other, "brevimark-desktop-auth", "lost"));
  store.state->find_fails = false;
  EXPECT_EQ(**get("brevimark-desktop-auth"), "old");
}

TEST_F(Slots, APoisonedLockOrNoDataFolderIsUnavailable) {
  // A folder callback that fails makes every command unavailable, as a poisoned lock does after
  // poison_for_testing.
  auth_storage::AuthStorage no_folder([]() -> base::Result<fs::path> { return base::fail("no home"); },
                                      [](std::span<const unsigned char>, bool, std::string_view) {
                                        return base::Result<base::SecretBytes>(base::fail("unused"));
                                      });
  EXPECT_EQ(auth_storage::auth_storage_get(main_page, no_folder, "brevimark-desktop-auth").error(),
            "Sign-in storage unavailable");
  EXPECT_EQ(auth_storage::auth_storage_set(main_page, no_folder, "brevimark-desktop-auth", "v").error(),
            "Sign-in storage unavailable");
  slots.poison_for_testing();
  EXPECT_EQ(get("brevimark-desktop-auth").error(), "Sign-in storage unavailable");
  EXPECT_EQ(set("brevimark-desktop-auth", "v").error(), "Sign-in storage unavailable");
}

// Three separate instances let each command meet an unpoisoned lock first and give its own
// message. The second get on a then sees the poisoned lock.
TEST_F(Slots, AnExceptionInTheBlockingPartGivesTheCommandsOwnMessageAndPoisonsTheLock) {
  auto throwing = [] {
    return std::make_unique<auth_storage::AuthStorage>(
        []() -> base::Result<fs::path> { throw std::runtime_error("boom"); },
        [](std::span<const unsigned char>, bool, std::string_view) {
          return base::Result<base::SecretBytes>(base::fail("unused"));
        });
  };
  auto a = throwing(), b = throwing(), c = throwing();
  EXPECT_EQ(auth_storage::auth_storage_get(main_page, *a, "brevimark-desktop-auth").error(),
            "Saved sign-in could not be read. Retry or sign in again.");
  EXPECT_EQ(auth_storage::auth_storage_set(main_page, *b, "brevimark-desktop-auth", "v").error(),
            "Saved sign-in could not be protected.");
  EXPECT_EQ(auth_storage::auth_storage_remove(main_page, *c, "brevimark-desktop-auth").error(),
            "Saved sign-in could not be removed.");
  EXPECT_EQ(auth_storage::auth_storage_get(main_page, *a, "brevimark-desktop-auth").error(),
            "Sign-in storage unavailable");
}

}  // namespace
