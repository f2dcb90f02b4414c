// Under a user's locale, as GTK takes it from LC_ALL at start (the `locale`
// label runs this under each of them): numbers from the page read as in the
// C locale, on the UI thread, while a loopback server's HTTP library
// answers JSON on another thread; text the user reads keeps the locale.
#include <gtest/gtest.h>
#include <langinfo.h>
#include <locale.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "framework/dialogs.hpp"
#include "framework/fed_server.hpp"
#include "framework/wire.hpp"
#include "support/gui_harness.hpp"

namespace {

using namespace std::chrono_literals;

// The decimal point of the locale the environment names.
std::string users_decimal_point() {
  locale_t users = ::newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
  if (!users) return ".";
  std::string point = ::nl_langinfo_l(RADIXCHAR, users);
  ::freelocale(users);
  return point;
}

// A server answering JSON it reads and writes, as the control deck's does.
class JsonServer : public framework::FedServer {
 public:
  JsonServer() : FedServer(framework::LoopbackLimits{}) {
    Post("/level", [](const httplib::Request& request, httplib::Response& response) {
      auto level = nlohmann::json::parse(request.body);
      level["twice"] = level["level"].get<double>() * 2;
      response.set_content(level.dump(), "application/json");
    });
  }
};

framework::RawRequest level_request() {
  const std::string body = R"({"level":0.75})";
  framework::RawRequest request;
  request.bytes = "POST /level HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n";
  request.head_size = request.bytes.size();
  request.bytes += body;
  request.left = 4;
  return request;
}

// Decodes a command's numbers on this thread for a while, as the UI thread
// does, while a server answers JSON on another thread.
void expect_numbers_read_alike(const char* user) {
  std::atomic<bool> answering = true;
  std::atomic<long> answers = 0, wrong_answers = 0;
  std::thread server_thread([&] {
    JsonServer server;
    auto request = level_request();
    while (answering) {
      auto answer = server.answer(request);
      ++answers;
      if (answer.bytes.find(R"({"level":0.75,"twice":1.5})") == std::string::npos) ++wrong_answers;
    }
  });

  const std::map<std::string, std::string> headers{{"content-type", "application/json"}};
  const std::string body = R"({"start":0.5,"end":2.5,"rate":-1.75e-1})";
  long decodes = 0, wrong = 0;
  std::string first_wrong;
  for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
    auto payload = framework::wire::decode_payload("clip_export", headers, body);
    ++decodes;
    if (!payload) {
      ++wrong;
      if (first_wrong.empty()) first_wrong = payload.error();
      continue;
    }
    const auto& json = std::get<nlohmann::json>(*payload);
    if (json.value("start", 0.0) != 0.5 || json.value("end", 0.0) != 2.5 || json.value("rate", 0.0) != -0.175) {
      ++wrong;
      if (first_wrong.empty()) first_wrong = json.dump();
    }
  }
  answering = false;
  server_thread.join();
  EXPECT_EQ(wrong, 0) << "of " << decodes << " decodes under " << user << ", while " << answers.load()
                      << " answers were made; the first: " << first_wrong;
  EXPECT_GT(answers, 0);
  EXPECT_EQ(wrong_answers, 0) << "of " << answers.load() << " answers";
}

// The user's locale, when it has no decimal point '.'; else the test skips.
#define USERS_LOCALE_OR_SKIP(user)                                                                  \
  const char* user = std::getenv("LC_ALL");                                                         \
  if (!user || users_decimal_point() == ".")                                                        \
    GTEST_SKIP() << "runs with LC_ALL naming a locale without a decimal point '.' (label locale)";

TEST(UserLocaleNumbers, ReadAlikeOnEveryThreadOnceTheApplicationStarts) {
  USERS_LOCALE_OR_SKIP(user);
  framework::Builder builder(test_support::test_config(std::make_shared<test_support::MemoryAssets>()));
  auto app = builder.build();
  ASSERT_TRUE(app) << app.error();
  EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), user) << "the user's text follows the user's locale";
  EXPECT_STREQ(std::setlocale(LC_MESSAGES, nullptr), user);
  expect_numbers_read_alike(user);
}

// The alert shown when the program cannot start starts GTK on its own.
TEST(UserLocaleNumbers, ReadAlikeOnEveryThreadAfterTheStartUpAlert) {
  USERS_LOCALE_OR_SKIP(user);
  ::setenv(framework::alert_auto_dismiss_variable, "20", 1);
  testing::internal::CaptureStderr();
  auto shown = framework::show_alert("Brevimark could not start", "Another copy is starting.");
  testing::internal::GetCapturedStderr();
  ::unsetenv(framework::alert_auto_dismiss_variable);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), user);
  expect_numbers_read_alike(user);
}

}  // namespace
