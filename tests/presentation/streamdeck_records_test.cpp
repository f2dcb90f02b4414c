/*
 * Checks the deck's record layer, which is the Action list with its names and the JSON writers for
 * View, Command and Status. It also checks the readers that decode a view from a parsed JSON value
 * and a command from raw body text. Action values index action_names directly, and is_tool picks a
 * fixed subset of them. The command reader reports either a syntax fault or a shape fault, and the
 * first fault met in the text decides which.
 */
#include "presentation/streamdeck_records.hpp"

#include <gtest/gtest.h>

namespace {

using namespace streamdeck;
using nlohmann::json;

// Expects 49 names with laser at 21 and lock_tool at 22, so each enum value is its index in
// action_names. action_named matches exactly and gives an empty, falsy result for "Pen" or "PEN".
TEST(DeckRecords, ActionsInDeclaredOrderWithTheThirteenTools) {
  EXPECT_EQ(action_names.size(), 49u);
  EXPECT_EQ(name_of(Action::pointer), "pointer");
  EXPECT_EQ(name_of(Action::laser), "laser");
  EXPECT_EQ(static_cast<int>(Action::laser), 21);
  EXPECT_EQ(static_cast<int>(Action::lock_tool), 22);
  EXPECT_EQ(name_of(Action::clipwright_verify), "clipwright_verify");
  std::vector<std::string> tools;
  for (std::size_t i = 0; i < action_count; ++i)
    if (is_tool(static_cast<Action>(i))) tools.emplace_back(action_names[i]);
  // The thirteen tools come out in declared enum order, not alphabetically.
  EXPECT_EQ(tools, (std::vector<std::string>{"pointer", "pen", "highlight", "eraser", "callout", "rect", "circle",
                                              "arrow", "text", "sticker", "check", "xmark", "laser"}));
  EXPECT_EQ(action_named("pen"), Action::pen);
  EXPECT_FALSE(action_named("Pen"));
  EXPECT_FALSE(action_named("PEN"));
}

TEST(DeckRecords, WritersAreCompactInDeclaredKeyOrder) {
  View view{true, {Action::pen}, {Action::pointer, Action::pen, Action::undo, Action::pen}};
  // The writer keeps the available list as given, duplicates and order included, and a default
  // View writes ready false with two empty arrays.
  EXPECT_EQ(to_json(view).dump(), R"({"ready":true,"active":["pen"],"available":["pointer","pen","undo","pen"]})");
  EXPECT_EQ(to_json(View{}).dump(), R"({"ready":false,"active":[],"available":[]})");
  EXPECT_EQ(to_json(Command{Action::pen, false}).dump(), R"({"action":"pen","lock":false})");
  EXPECT_EQ(to_json(Status{true}).dump(), R"({"enabled":true})");
}

TEST(DeckRecords, ViewReaderTakesObjectOrArrayFormOnly) {
  // The array form is [ready, active, available] by position. Object keys may come in any order,
  // and an action may also be an object with one key and a null value, so {"undo":null} reads as
  // undo.
  auto array = decode_view(json::parse(R"([true,["pen"],["pen","laser"]])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, (View{true, {Action::pen}, {Action::pen, Action::laser}}));
  auto object = decode_view(json::parse(R"({"available":[{"undo":null}],"active":[],"ready":false})"));
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(*object, (View{false, {}, {Action::undo}}));
  // Each text here is refused. They cover a wrong array length, an extra or missing key, ready as
  // null or 1, and active as a string. They also cover a wrong-case name, a number, an action
  // object with a non-null value or two keys, and a bare string.
  for (const char* bad : {R"([true,["pen"]])", R"([true,[],[],[]])", R"({"ready":true,"active":[],"available":[],"x":1})",
                          R"({"ready":true,"active":[]})", R"({"ready":null,"active":[],"available":[]})",
                          R"({"ready":1,"active":[],"available":[]})", R"({"ready":true,"active":"pen","available":[]})",
                          R"({"ready":true,"active":["Pen"],"available":[]})", R"({"ready":true,"active":[1],"available":[]})",
                          R"({"ready":true,"active":[{"pen":1}],"available":[]})",
                          R"({"ready":true,"active":[{"pen":null,"undo":null}],"available":[]})", R"("view")"})
    EXPECT_FALSE(decode_view(json::parse(bad))) << bad;
}

TEST(DeckRecords, CommandReaderForms) {
  struct Case {
    const char* text;
    Command want;
  };
  // lock is optional and defaults to false in both forms, so ["pen"] and {"action":"pen"} both
  // give {pen, false}.
  for (const auto& c : {Case{R"({"action":"laser","lock":true})", {Action::laser, true}},
                        Case{R"(["laser",true])", {Action::laser, true}},
                        Case{R"({"action":"pen"})", {Action::pen, false}}, Case{R"(["pen"])", {Action::pen, false}},
                        Case{R"({"lock":false,"action":{"undo":null}})", {Action::undo, false}},
                        Case{R"({"action":"lock_tool","lock":true})", {Action::lock_tool, true}}}) {
    auto body = read_command_body(c.text);
    ASSERT_TRUE(body) << c.text << ": " << body.error().message;
    EXPECT_EQ(*body, c.want) << c.text;
  }
}

TEST(DeckRecords, BodyReaderTellsSyntaxFromShapeByTheFirstFault) {
  using Kind = BodyFault::Kind;
  struct Case {
    const char* text;
    Kind kind;
  };
  // Syntax faults are empty text, unfinished JSON, any text after the value (even a second value)
  // and a trailing comma. Shape faults are well-formed JSON with the wrong content, and a repeated
  // key counts as a shape fault rather than the last one winning.
  for (const auto& c : {
           Case{"", Kind::syntax},
           Case{"{", Kind::syntax},
           Case{R"({"action":"pen"} x)", Kind::syntax},
           Case{R"({"action":"pen"}{})", Kind::syntax},
           Case{R"({"action":"pen",})", Kind::syntax},
           Case{R"({"action":"Pen"})", Kind::shape},
           Case{R"({"action":"pen","lock":null})", Kind::shape},
           Case{R"({"action":"pen","lock":"yes"})", Kind::shape},
           Case{R"({"action":"pen","extra":1})", Kind::shape},
           Case{R"({"action":"pen","action":"pen"})", Kind::shape},
           Case{R"({"lock":true,"lock":true,"action":"pen"})", Kind::shape},
           Case{R"({"lock":true})", Kind::shape},
           Case{"[]", Kind::shape},
           Case{R"(["pen",true,1])", Kind::shape},
           Case{R"(["pen","pen"])", Kind::shape},
           Case{R"("pen")", Kind::shape},
           Case{"null", Kind::shape},
           Case{"7", Kind::shape},
           Case{R"({"action":1})", Kind::shape},
           Case{R"({"action":{"pen":null,"undo":null}})", Kind::shape},
           Case{R"({"action":{}})", Kind::shape},
           // The shape fault comes before the broken syntax, so it decides.
           Case{R"({"action":"Pen",)", Kind::shape},
           Case{R"({"extra": )", Kind::shape},
       }) {
    auto result = read_command_body(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().kind, c.kind) << c.text << ": " << result.error().message;
  }
  // The parser takes a NUL for the end of the text; what follows is still text after the value.
  using namespace std::string_literals;
  // The std::string literals keep the embedded NUL and what follows it in the text, where a plain
  // char pointer would end at the NUL. The last case is a shape fault because the wrong-case name
  // comes before the NUL.
  for (const auto& [text, kind] : std::initializer_list<std::pair<std::string, Kind>>{
           {"{\"action\":\"pen\"}\0"s, Kind::syntax},
           {"{\"action\":\"pen\"}\0{}"s, Kind::syntax},
           {"[\"pen\",true]\0x"s, Kind::syntax},
           {"{\"action\":\0\"pen\"}"s, Kind::syntax},
           {"{\"action\":\"Pen\"}\0"s, Kind::shape},
       }) {
    auto result = read_command_body(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().kind, kind) << text << ": " << result.error().message;
  }
}

}  // namespace
