// Mail records read from disk: nesting is bounded before anything recurses
// on a record, and a record that is not one whole JSON text is unreadable.
#include "mail/records.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mail/accounts_fixture.hpp"
#include "mail/sending.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::main_page;
using test_support::write_file;

// The one error text for every record the reader refuses, whether it is nested too deeply or has
// bytes after its JSON value.
const std::string unreadable = "Email record could not be read";

// Wraps `inside` in `depth` bracket pairs; for example, nested(2) is "[[]]" and nested(1, "x") is
// "[x]".
std::string nested(std::size_t depth, std::string_view inside = "") {
  return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

// Each read writes `bytes` to gmail/record.json, either as given or first sealed under the record
// key, and then reads it back through mail::read_json.
struct Records : ::testing::Test, test_support::MailFixture {
  fs::path dir = folder("gmail");
  base::Result<std::optional<json>> read(const std::string& bytes, bool sealed = false) {
    auto path = dir / "record.json";
    if (sealed) {
      // Sealed rows go through the same protect the reader uses, so the unsealed bytes reach the
      // same depth and trailing-data checks as the plain rows.
      auto blob = state->context().protect(base::byte_span(bytes), true, mail::record_key_name);
      EXPECT_TRUE(blob);
      write_file(path, std::string(blob->begin(), blob->end()));
    } else {
      write_file(path, bytes);
    }
    return mail::read_json(path, sealed, state->context().protect);
  }
};

// Depth 128 reads and 129 does not; brackets inside a string do not count as nesting; 100,000
// levels is refused rather than recursed into; a NUL followed by more data after the value is
// refused.
TEST_F(Records, NestingAndNulTable) {
  struct Row {
    const char* what;
    std::string bytes;
    bool read;
  };
  const Row rows[] = {
      {"128 levels", nested(128), true},
      {"129 levels", nested(129), false},
      {"brackets inside a string", nested(1, "\"" + std::string(1000, '[') + "\""), true},
      {"100,000 levels", nested(100'000), false},
      {"NUL and data after the value", "{\"a\":1}" + std::string(1, '\0') + "{}", false},
  };
  for (bool sealed : {false, true})
    for (const auto& row : rows) {
      auto result = read(row.bytes, sealed);
      EXPECT_EQ(result.has_value(), row.read) << row.what << (sealed ? ", sealed" : "");
      // The error text is checked only for rows that were expected to fail and did.
      if (!row.read && !result) {
        EXPECT_EQ(result.error(), unreadable) << row.what;
      }
    }
}

// A write that is too deep fails with the save error and leaves the previous 128-level record
// readable and unchanged.
TEST_F(Records, NoWriteLeavesARecordTheReaderRefuses) {
  const auto& protect = state->context().protect;
  for (bool sealed : {false, true}) {
    auto path = dir / (sealed ? "sealed.json" : "plain.json");
    ASSERT_TRUE(mail::write_json(path, json::parse(nested(128)), sealed, protect));
    auto deeper = mail::write_json(path, json::parse(nested(129)), sealed, protect);
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error(), "Email record could not be saved");
    auto kept = mail::read_json(path, sealed, protect);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(**kept, json::parse(nested(128)));
  }
}

// A send record that matches the message answers its stored result; a deep
// one is refused before it is copied or written out.
TEST_F(Records, ADeepSendRecordIsUnreadableNotACrash) {
  store_account("gmail", {{"email", "Lawyer@Example.com"}, {"token", "t1"}});
  const std::string id = "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
  const json message = {{"subject", "Release 3"}};
  auto print = mail::fingerprint("Lawyer@Example.com", message);
  ASSERT_TRUE(print);
  // The fingerprint matches the message, so the reader gets as far as the 100,000-level result and
  // refuses it there.
  write_file(dir / (id + ".json"), R"({"fingerprint":")" + *print + R"(","result":)" + nested(100'000) + "}");
  auto sent = mail::email_send(main_page, *state, "gmail", id, "Lawyer@Example.com", message);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), unreadable);
  // No helper run: the unreadable record stops the send before anything is launched.
  EXPECT_EQ(runtime.runs(), 0);
}

}  // namespace
