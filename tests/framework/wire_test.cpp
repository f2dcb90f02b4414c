#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "framework/event_listeners.hpp"
#include "framework/wire.hpp"

namespace {

using namespace framework;

TEST(Wire, CommandNamesComeDecodedFromTheChannelUrl) {
  EXPECT_EQ(wire::command_from_url("ipc://localhost/case_open"), "case_open");
  // %3A decodes to ':' and %7C to '|', so plugin-style names that contain both characters arrive
  // intact.
  EXPECT_EQ(wire::command_from_url("ipc://localhost/plugin%3Awindow%7Cset_focus"), "plugin:window|set_focus");
  EXPECT_EQ(wire::command_from_url("ipc://localhost/Case_Open"), "Case_Open");  // kept as sent
  for (const char* refused : {"ipc://localhost/", "ipc://other/case_open", "brevimark://localhost/case_open",
                              "ipc://localhost/%zz", "ipc://localhost:9/x", "ipc://u@localhost/x"})
    EXPECT_FALSE(wire::command_from_url(refused)) << refused;
}

TEST(Wire, JsonBodiesBecomeJsonAndEverythingElseRawBytesWithHeaders) {
  // The media type is matched with its parameters ignored; here "; charset=utf-8" still counts as
  // JSON.
  auto json = wire::decode_payload("cmd", {{"content-type", "application/json; charset=utf-8"}}, R"({"a":1})");
  ASSERT_TRUE(json);
  EXPECT_EQ(std::get<nlohmann::json>(*json), nlohmann::json({{"a", 1}}));

  // The media type match ignores case, and an empty JSON body becomes an empty object rather than
  // an error.
  auto empty = wire::decode_payload("cmd", {{"content-type", "Application/JSON"}}, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<nlohmann::json>(*empty), nlohmann::json::object());

  auto malformed = wire::decode_payload("case_open", {{"content-type", "application/json"}}, "{\"a\":");
  ASSERT_FALSE(malformed);
  // The parse error names the command, so a failure can be traced to the call that sent it.
  EXPECT_NE(malformed.error().find("case_open"), std::string::npos);
  // A NUL ends the parser's reading early; the rest must not be dropped unread.
  auto nul =
      wire::decode_payload("case_open", {{"content-type", "application/json"}}, std::string("{}\0{\"a\":1}", 10));
  // The body is 10 bytes: "{}", a NUL and a second object. It must fail with the same message as
  // the malformed body, so the whole body is judged and not only the part before the NUL.
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), malformed.error());

  // A non-JSON content type keeps the body byte for byte, including the NUL and 0xff, and passes
  // the other headers through.
  std::string bytes("\0\1\2\xff", 4);
  auto raw = wire::decode_payload("chunk", {{"content-type", "application/octet-stream"}, {"x-offset", "4"}}, bytes);
  ASSERT_TRUE(raw);
  auto& body = std::get<RawBody>(*raw);
  EXPECT_EQ(body.bytes, bytes);
  EXPECT_EQ(body.headers.at("x-offset"), "4");
}

TEST(Wire, AnswersAreEncodedByKind) {
  // JSON answers are dumped compactly with status 200.
  auto ok = wire::encode_response(nlohmann::json({{"id", "x"}}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "application/json");
  EXPECT_EQ(ok.body, R"({"id":"x"})");

  auto bytes = wire::encode_response(Bytes{std::string("\0\1", 2), {}});
  EXPECT_EQ(bytes.status, 200);
  EXPECT_EQ(bytes.content_type, "application/octet-stream");
  EXPECT_EQ(bytes.body, std::string("\0\1", 2));

  // A Rejection answers 400 with its value as JSON: a string comes out quoted, and an object keeps
  // its fields.
  auto text = wire::encode_response(Rejection{"Chunk too large"});
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(text.body, "\"Chunk too large\"");
  auto object = wire::encode_response(Rejection{{{"name", "NotFoundError"}, {"message", "gone"}}});
  EXPECT_EQ(object.status, 400);
  EXPECT_EQ(nlohmann::json::parse(object.body)["name"], "NotFoundError");

  // Text that is not UTF-8 cannot break the answer.
  auto broken = wire::encode_response(nlohmann::json(std::string("a\xff")));
  // The invalid byte 0xff is replaced by EF BF BD rather than making the dump throw.
  EXPECT_EQ(broken.body, "\"a\xEF\xBF\xBD\"");
}

TEST(Events, DispatchScriptsCarryNamesAndPayloadsAsJson) {
  std::string script = event_dispatch_script("x\"); alert(1); (\"", {{"text", "\u2028</script>"}});
  EXPECT_EQ(script,
            "window.__BREVIMARK_IPC__&&window.__BREVIMARK_IPC__.dispatch(\"x\\\"); alert(1); (\\\"\","
            "{\"text\":\"\\u2028</script>\"})");
}

TEST(Events, ListenersByWindowAndEvent) {
  EventListeners listeners;
  // Window main registers ids 1 and 2 for event a, so it keeps listening until both ids are
  // removed.
  listeners.listen("main", "a", 1);
  listeners.listen("main", "a", 2);
  listeners.listen("presentation", "a", 1);
  listeners.listen("presentation", "b", 3);
  EXPECT_EQ(listeners.windows_listening("a"), (std::vector<std::string>{"main", "presentation"}));
  listeners.unlisten("main", "a", 1);
  EXPECT_TRUE(listeners.listening("main", "a"));
  listeners.unlisten("main", "a", 2);
  EXPECT_FALSE(listeners.listening("main", "a"));
  // forget_window drops every event the window listened to, here both a and b.
  listeners.forget_window("presentation");
  EXPECT_TRUE(listeners.windows_listening("a").empty());
  EXPECT_FALSE(listeners.listening("presentation", "b"));
}

// Bytes read from a file go straight into a sealed memfd (fewer at the
// file's end); ipc:// gets them back as a body.
TEST(Wire, FileBytesAreSealedAndInlinedForIpc) {
  char name[] = "/tmp/wire-bytes-XXXXXX";
  // The name is unlinked at once, so the file disappears when the descriptor closes.
  base::UniqueFd file(::mkstemp(name));
  ::unlink(name);
  ASSERT_TRUE(base::write_all(file.get(), "0123456789", 10));
  struct Case {
    std::uint64_t offset;
    std::size_t size;
    std::string expected;
  } cases[] = {{3, 4, "3456"}, {8, 4, "89"}, {10, 4, ""}, {20, 4, ""}, {0, 0, ""}};
  for (const auto& c : cases) {
    auto bytes = file_bytes(file.get(), c.offset, c.size);
    ASSERT_TRUE(bytes) << bytes.error();
    ASSERT_TRUE(bytes->file);
    int seals = ::fcntl(bytes->file.get(), F_GET_SEALS);
    constexpr int all = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL;
    // Every one of the four seals must be set; the write just below then fails because of them.
    EXPECT_EQ(seals & all, all);
    EXPECT_EQ(::write(bytes->file.get(), "x", 1), -1);
    auto wire = wire::inline_bytes(wire::encode_response(std::move(*bytes)));
    EXPECT_FALSE(wire.file);
    EXPECT_EQ(wire.status, 200);
    EXPECT_EQ(wire.content_type, "application/octet-stream");
    EXPECT_EQ(wire.body, c.expected) << c.offset;
  }
  char folder[] = "/tmp/wire-folder-XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder));
  base::UniqueFd directory(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A directory descriptor is refused rather than read.
  EXPECT_FALSE(file_bytes(directory.get(), 0, 4));
  ::rmdir(folder);
}

}  // namespace
