/*
 * Checks cases::case_launch, which picks the case to open at startup. A request queued in
 * InstanceState comes first, then a case already open, otherwise the command-line arguments
 * supplied by a callback. The fixture makes a closed case folder and keeps its canonical path to
 * compare against the answer's info.path. launch() feeds fixed arguments, open_cases() counts open
 * cases under state.open's lock, and close_all() closes them so every row starts from none.
 */
#include "cases/launch.hpp"

#include "case_fixture.hpp"
#include "framework/caller_guard.hpp"

namespace {

using namespace case_test;
using nlohmann::ordered_json;

const std::string project = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";

class LaunchTest : public CaseFixture {
 protected:
  cases::InstanceState instance;
  fs::path folder = closed_case("Smith v. Jones");
  std::string display = fs::canonical(folder).string();

  base::Result<ordered_json> launch(std::vector<std::string> arguments = {"brevimark"}) {
    // Captured by value, so the list lives in the callback itself instead of referring to this
    // call's parameter.
    return cases::case_launch(main_page, instance, state,
                              [arguments] { return base::Result<std::vector<std::string>>(arguments); });
  }
  std::size_t open_cases() { return (*state.open.lock())->size(); }
  void close_all() {
    std::vector<std::string> tokens;
    // Tokens are collected first, so no case is closed while the map is being walked.
    for (const auto& [token, open_case] : **state.open.lock()) tokens.push_back(token);
    for (const auto& token : tokens) ASSERT_TRUE(cases::case_close(main_page, state, token));
  }
};

TEST_F(LaunchTest, ArgumentsOpenTheCaseAskedFor) {
  struct Row {
    std::vector<std::string> arguments;
    std::optional<std::string> error;  // else the answer below
    ordered_json project;              // null, or the project text
    bool answered = true;              // false: the answer is null
  };
  const std::string braced = "{" + project + "}";
  // Rows: a bare --case fails with missing_case_path, and a bad project fails even with a case and
  // opens nothing. --clipwright with no value gives a null project, and braced text is answered as
  // sent. With two --case options the first wins, since the answer's path is the fixture folder,
  // not /elsewhere.
  const Row rows[] = {
      {{"brevimark"}, std::nullopt, nullptr, false},
      {{"brevimark", "--clipwright", project}, std::nullopt, nullptr, false},
      {{"brevimark", "--case"}, std::string(cases::missing_case_path), nullptr},
      {{"brevimark", "--clipwright", "X", "--case", folder.string()}, std::string(cases::invalid_clipwright_project),
       nullptr},
      {{"brevimark", "--case", folder.string(), "--clipwright"}, std::nullopt, nullptr},
      {{"brevimark", "--case", folder.string(), "--clipwright", project}, std::nullopt, project},
      {{"brevimark", "--clipwright", braced, "--case", folder.string(), "--case", "/elsewhere"}, std::nullopt,
       braced},
      {{"brevimark", "--case", (temp / "missing").string()},
       std::string("No such file or directory (os error 2)"), nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.arguments.back());
    auto answer = launch(row.arguments);
    if (row.error) {
      EXPECT_EQ(answer.error(), *row.error);
      EXPECT_EQ(open_cases(), 0u);
    } else if (!row.answered) {
      EXPECT_EQ(answer, ordered_json(nullptr));
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->at("info").at("path"), display);
      EXPECT_EQ(answer->at("project"), row.project);
      EXPECT_EQ(open_cases(), 1u);
    }
    // The error rows expect zero open cases, so each row must start with none.
    close_all();
  }
}

TEST_F(LaunchTest, AQueuedRequestComesFirstThenTheOpenCase) {
  // A queued request for the fixture folder with no project, which outranks the arguments naming
  // /elsewhere.
  ASSERT_TRUE(cases::enqueue(instance, {"1", folder.string(), std::nullopt}));
  auto first = launch({"brevimark", "--case", "/elsewhere"});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->at("info").at("path"), display);
  EXPECT_EQ(first->at("project"), nullptr);
  EXPECT_TRUE((*instance.queue.lock())->empty());

  // The queue is empty now: the open case answers, without a project key.
  auto second = launch({"brevimark", "--case", "/elsewhere"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->at("info"), first->at("info"));
  // The queued answer carried project as null; this one has no such key at all.
  EXPECT_FALSE(second->contains("project"));
}

TEST_F(LaunchTest, RequestsWithoutACaseAreDroppedAndFailedOnesAreGone) {
  // The first request names no case, the second a folder that does not exist.
  ASSERT_TRUE(cases::enqueue(instance, {"1", std::nullopt, project}));
  ASSERT_TRUE(cases::enqueue(instance, {"2", (temp / "missing").string(), project}));
  auto dropped = launch({"brevimark", "--case", folder.string(), "--clipwright", project});
  ASSERT_TRUE(dropped) << dropped.error();
  EXPECT_EQ(dropped->at("project"), project);  // from the arguments
  close_all();

  // The first launch answered from its arguments yet left the failing request queued. The next
  // launch reports that request's error and removes it, and a third finds nothing to answer.
  EXPECT_EQ(launch().error(), "No such file or directory (os error 2)");
  EXPECT_TRUE((*instance.queue.lock())->empty());
  EXPECT_EQ(launch(), ordered_json(nullptr));
}

TEST_F(LaunchTest, TheCallerIsCheckedBeforeTheQueue) {
  ASSERT_TRUE(cases::enqueue(instance, {"1", folder.string(), std::nullopt}));
  const framework::Caller other{"presentation", "brevimark://localhost/index.html", {}};
  auto refused = cases::case_launch(other, instance, state, [] {
    return base::Result<std::vector<std::string>>(std::vector<std::string>{"brevimark"});
  });
  EXPECT_EQ(refused.error(), framework::caller_refused);
  // The refusal came before the queue was touched: the request is still there and nothing opened.
  EXPECT_EQ((*instance.queue.lock())->size(), 1u);
  EXPECT_EQ(open_cases(), 0u);
}

}  // namespace
