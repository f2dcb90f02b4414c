// The bridge on a real loopback socket, spoken to by a raw client so the
// headers on the wire are exactly the test's.
#include "presentation/streamdeck_bridge.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <regex>
#include <thread>

#include "platform/app_paths.hpp"
#include "presentation/streamdeck_discovery.hpp"
#include "support/scoped_locale.hpp"
#include "support/silent_flood.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace streamdeck;
using namespace std::chrono_literals;

const framework::Caller main_window{"main", "brevimark://localhost/", "brevimark://localhost"};

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

Answer parse_answer(const std::string& reply) {
  Answer answer;
  auto end = reply.find("\r\n\r\n");
  answer.head = reply.substr(0, end);
  answer.body = end == std::string::npos ? "" : reply.substr(end + 4);
  if (reply.rfind("HTTP/1.1 ", 0) == 0) answer.status = std::stoi(reply.substr(9, 3));
  return answer;
}

// Sends `request` as is, half-closes, and reads the answer to the end
// (what has come within `limit`).
Answer round_trip(std::uint16_t port, const std::string& request, std::chrono::seconds limit = std::chrono::seconds(30)) {
  return parse_answer(test_support::loopback_exchange(port, request, limit));
}

fs::path discovery_folder() { return platform::app_data_dir().value() / "streamdeck"; }
fs::path discovery_file() { return discovery_folder() / (std::to_string(::getpid()) + ".json"); }

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::size_t open_sockets() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    auto target = fs::read_symlink(entry.path(), error);
    if (!error && target.string().rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

// The stop step, on the UI thread, does not wait for a turning on that is
// still writing its discovery file: the bridge ends off, and the file and
// socket it was making are gone.
TEST(DeckSwitch, AStopWhileTurningOnWaitsForNoFileWorkAndLeavesNothing) {
  static std::atomic<int> begun{0}, finished{0};
  static std::atomic<bool> go_on{false};
  begun = finished = 0;
  go_on = false;
  streamdeck_discovery::set_publish_fault_for_testing([](const fs::path&) -> base::Status {
    ++begun;
    for (auto until = std::chrono::steady_clock::now() + 10s; !go_on && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    ++finished;
    return {};
  });
  const auto sockets_before = open_sockets();
  DeckState state;
  base::Result<Status> enabled = base::fail("not enabled");
  std::thread turning([&] { enabled = deck_enable(main_window, state, {}, true); });
  for (auto until = std::chrono::steady_clock::now() + 10s; begun == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  shutdown(state);
  const bool publishing_still = finished == 0;  // the stop came back while the file work was held up
  go_on = true;
  turning.join();
  streamdeck_discovery::set_publish_fault_for_testing(nullptr);
  EXPECT_EQ(begun, 1);
  EXPECT_TRUE(publishing_still);
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_FALSE(enabled->enabled);
  EXPECT_FALSE(deck_status(main_window, state)->enabled);
  EXPECT_FALSE(fs::exists(discovery_file()));
  EXPECT_EQ(open_sockets(), sockets_before);
}

// Turning the bridge on holds no lock that the page's commands take on the
// UI thread while it writes the discovery file (a second, here): they
// answer meanwhile, the bridge still off.
TEST(DeckSwitch, TurningOnDoesNotHoldUpThePagesCommands) {
  static std::atomic<int> begun{0}, ended{0};
  streamdeck_discovery::set_publish_fault_for_testing([](const fs::path&) -> base::Status {
    ++begun;
    std::this_thread::sleep_for(1s);
    ++ended;
    return {};
  });
  DeckState state;
  base::Result<Status> enabled = base::fail("not enabled");
  std::thread turning([&] { enabled = deck_enable(main_window, state, {}, true); });
  while (begun == 0) std::this_thread::sleep_for(1ms);
  auto status = deck_status(main_window, state);
  auto published = deck_publish(main_window, state, View{true, {}, {}});
  const int ended_by_then = ended;
  turning.join();
  streamdeck_discovery::set_publish_fault_for_testing(nullptr);
  EXPECT_EQ(ended_by_then, 0) << "the page's commands waited for the discovery file";
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->enabled);
  EXPECT_TRUE(published);
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_TRUE(enabled->enabled);
  EXPECT_TRUE(deck_status(main_window, state)->enabled);
  EXPECT_TRUE(deck_enable(main_window, state, {}, false));
  EXPECT_FALSE(fs::exists(discovery_file()));
  wait_for_servers();
}

// Waits (at most ten seconds) for `flag`.
void wait_for(const std::atomic<bool>& flag) {
  for (auto until = std::chrono::steady_clock::now() + 10s; !flag && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
}

// The turning on answered the bridge on, and the discovery file is there
// and names the running bridge: its port answers to its token.
void expect_on_with_its_file(const base::Result<Status>& enabled, DeckState& state) {
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_TRUE(enabled->enabled);
  ASSERT_TRUE(fs::exists(discovery_file()));
  auto parsed = nlohmann::json::parse(test_support::read_file(discovery_file()));
  auto port = parsed["port"].get<std::uint16_t>();
  auto token = parsed["token"].get<std::string>();
  {
    std::lock_guard lock(state.shared->mutex);
    EXPECT_EQ(token, state.shared->inner.token);
  }
  auto request = "GET /v1/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                 "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  EXPECT_EQ(round_trip(port, request).status, 200);
}

// A stop on a thread of its own, held between turning the bridge off and
// seeing to its discovery file until release().
class HeldStop {
 public:
  explicit HeldStop(DeckState& state) {
    held = go_on = false;
    set_stop_removal_hook_for_testing([] {
      held = true;
      wait_for(go_on);
    });
    stopping_ = std::thread([&state] { shutdown(state); });
    wait_for(held);
  }
  ~HeldStop() {
    if (stopping_.joinable()) release();
  }
  void release() {
    go_on = true;
    stopping_.join();
    set_stop_removal_hook_for_testing(nullptr);
  }

 private:
  static inline std::atomic<bool> held{false}, go_on{false};
  std::thread stopping_;
};

// A stop held up between turning the bridge off and removing its file,
// while the bridge is turned on again, removes nothing of the new bridge.
TEST(DeckSwitch, ALateStopLeavesTheFileOfTheBridgeTurnedOnAfterIt) {
  DeckState state;
  ASSERT_TRUE(deck_enable(main_window, state, {}, true)->enabled);
  HeldStop stop(state);
  auto enabled = deck_enable(main_window, state, {}, true);
  stop.release();
  expect_on_with_its_file(enabled, state);
  EXPECT_TRUE(deck_enable(main_window, state, {}, false));
  EXPECT_FALSE(fs::exists(discovery_file()));
  wait_for_servers();
}

// A stop whose removal comes while the next turning on writes its file
// does not wait for it: that turning on leaves its own file, or none at
// all when it fails.
TEST(DeckSwitch, AStopDuringTheNextTurningOnLeavesThatOnesFileOrNone) {
  static std::atomic<bool> publishing, publish_ended, go_on_publish, publish_fails;
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the publish fails" : "the publish succeeds");
    publishing = publish_ended = go_on_publish = false;
    publish_fails = fails;
    DeckState state;
    ASSERT_TRUE(deck_enable(main_window, state, {}, true)->enabled);
    HeldStop stop(state);
    streamdeck_discovery::set_publish_fault_for_testing([](const fs::path&) -> base::Status {
      publishing = true;
      wait_for(go_on_publish);
      publish_ended = true;
      if (publish_fails) return base::fail("injected");
      return {};
    });
    base::Result<Status> enabled = base::fail("not enabled");
    std::thread turning([&] { enabled = deck_enable(main_window, state, {}, true); });
    wait_for(publishing);
    stop.release();
    const bool publishing_still = !publish_ended;
    go_on_publish = true;
    turning.join();
    streamdeck_discovery::set_publish_fault_for_testing(nullptr);
    EXPECT_TRUE(publishing_still) << "the stop waited for the file work";
    if (fails) {
      ASSERT_FALSE(enabled);
      EXPECT_EQ(enabled.error(), "injected");
      EXPECT_FALSE(deck_status(main_window, state)->enabled);
      EXPECT_FALSE(fs::exists(discovery_file()));
    } else {
      expect_on_with_its_file(enabled, state);
    }
    EXPECT_TRUE(deck_enable(main_window, state, {}, false));
    EXPECT_FALSE(fs::exists(discovery_file()));
    wait_for_servers();
  }
}

enum class Page { acknowledge, refuse, ignore };

// A running bridge and a page that answers each press as told.
class DeckBridge : public ::testing::Test {
 protected:
  explicit DeckBridge(std::chrono::milliseconds ack_wait = 600ms) : state([] { return std::chrono::steady_clock::now(); }, timing(ack_wait)) {}

  static Timing timing(std::chrono::milliseconds ack_wait) {
    Timing t;
    t.ack_wait = ack_wait;
    return t;
  }

  void SetUp() override { enable(); }
  void TearDown() override {
    EXPECT_TRUE(deck_enable(main_window, state, {}, false));
    wait_for_servers();
    for (auto& page : pages) page.join();
  }

  void enable() {
    auto status = deck_enable(main_window, state, emitter(), true);
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(status->enabled);
    auto text = test_support::read_file(discovery_file());
    auto parsed = nlohmann::json::parse(text);
    port = parsed["port"].get<std::uint16_t>();
    token = parsed["token"].get<std::string>();
  }

  Emitter emitter() {
    return [this](const std::string& id) {
      std::lock_guard lock(pages_mutex);
      ids.push_back(id);
      pages.emplace_back([this, id, mode = page.load()] {
        if (mode == Page::ignore) return;
        if (!deck_claim(main_window, state, id)) return;
        deck_ack(main_window, state, id, mode == Page::acknowledge);
      });
      return true;
    };
  }

  void publish(std::vector<Action> available, bool ready = true) {
    ASSERT_TRUE(deck_publish(main_window, state, View{ready, {Action::pen}, std::move(available)}));
  }

  // The page publishing fresh state every 200 ms while the thread lives, so
  // a press is acknowledged; once before it starts, however late it does.
  std::jthread keep_publishing() {
    publish({Action::pen});
    return std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        publish({Action::pen});
        std::this_thread::sleep_for(200ms);
      }
    });
  }

  // A command whose Content-Length line says `length`, whatever the body's size.
  std::string with_length(const std::string& body, const std::string& length) {
    return "POST /v1/command HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + length + "\r\n\r\n" + body;
  }

  // `extension` follows each chunk's size; `trailer` holds whole field lines.
  std::string chunked(const std::vector<std::string>& pieces, const std::string& extension = "", const std::string& trailer = "") {
    std::string request = "POST /v1/command HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[16];
    for (const auto& piece : pieces) {
      std::snprintf(size, sizeof size, "%zx", piece.size());
      request += size + extension + "\r\n" + piece + "\r\n";
    }
    return request + "0\r\n" + trailer + "\r\n";
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  std::string get(const std::string& extra = "", const std::string& method = "GET", const std::string& path = "/v1/state") {
    return method + " " + path + " HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token + "\r\n" + extra +
           "\r\n";
  }
  std::string post(const std::string& body, const std::string& type = "Content-Type: application/json\r\n",
                   const std::string& authorization = "") {
    return "POST /v1/command HTTP/1.1\r\nHost: " + host() + "\r\n" +
           (authorization.empty() ? "Authorization: Bearer " + token : authorization) + "\r\n" + type +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  DeckState state;
  std::uint16_t port = 0;
  std::string token;
  std::atomic<Page> page{Page::acknowledge};
  std::vector<std::string> ids;
  std::mutex pages_mutex;
  std::vector<std::thread> pages;
};

TEST_F(DeckBridge, DiscoveryFileIsPrivateAndExact) {
  EXPECT_EQ(mode_of(discovery_folder()), 0700u);
  EXPECT_EQ(mode_of(discovery_file()), 0600u);
  auto text = test_support::read_file(discovery_file());
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\{"port":[0-9]+,"token":"[A-Za-z0-9_-]{43}","version":1\})"))) << text;
  EXPECT_TRUE(deck_status(main_window, state)->enabled);

  // On twice: same token, port and file.
  ASSERT_TRUE(deck_enable(main_window, state, emitter(), true)->enabled);
  EXPECT_EQ(test_support::read_file(discovery_file()), text);

  // Off, then on: a new token under the same file name; the old one is refused.
  auto old = get();
  EXPECT_FALSE(deck_enable(main_window, state, {}, false)->enabled);
  EXPECT_FALSE(fs::exists(discovery_file()));
  EXPECT_FALSE(deck_enable(main_window, state, {}, false)->enabled);  // off while off
  enable();
  EXPECT_NE(test_support::read_file(discovery_file()), text);
  EXPECT_NE(nlohmann::json::parse(text)["token"], token);
  EXPECT_EQ(round_trip(port, get()).status, 200);
  auto old_token = nlohmann::json::parse(text)["token"].get<std::string>();
  EXPECT_EQ(round_trip(port, "GET /v1/state HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + old_token + "\r\n\r\n").status, 401);
}

TEST_F(DeckBridge, StateRouteChecksEveryHeaderAsSent) {
  auto before = round_trip(port, get());
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.body, R"({"ready":false,"active":[],"available":[]})");
  EXPECT_NE(before.head.find("Content-Type: application/json"), std::string::npos);
  // The real keep-alive: one second, and four more requests on this connection.
  EXPECT_NE((before.head + "\r\n").find("\r\nKeep-Alive: timeout=1, max=4\r\n"), std::string::npos) << before.head;
  publish({Action::pen, Action::pen});
  auto fresh = round_trip(port, get());
  EXPECT_EQ(fresh.body, R"({"ready":true,"active":["pen"],"available":["pen","pen"]})");
  auto head = round_trip(port, get("", "HEAD"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  struct Case {
    std::string request;
    int status;
  };
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  for (const auto& c : std::vector<Case>{
           {get("Origin:\r\n"), 401},
           {get("Origin: \r\n"), 401},
           {get("origin: null\r\n"), 401},
           {get("Origin: brevimark://localhost\r\n"), 401},
           {"GET /v1/state HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n" + auth + "\r\n", 401},
           {"GET /v1/state HTTP/1.1\r\n" + auth + "\r\n", 401},
           {"GET /v1/state HTTP/1.1\r\nHost: 127.0.0.1%3A" + std::to_string(port) + "\r\n" + auth + "\r\n", 401},
           {"GET /v1/state HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: bearer " + token + "\r\n\r\n", 401},
           {"GET /v1/state HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer%20" + token + "\r\n\r\n", 401},
           {"GET /v1/state HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token + "x\r\n\r\n", 401},
           {"GET /v1/state HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 401},
           {"GET /v1/state HTTP/1.1\r\nHost: " + host() + "\r\n" + auth + "Broken line\r\n\r\n", 401},
           {"GET /v1/state HTTP/1.1\r\nHOST: " + host() + "\r\nauthorization: Bearer " + token + "\r\n\r\n", 200},
           // The state is not served in ranges: a Range is ignored, never refused.
           {get("Range: items=0-1\r\n"), 200},
           {get("Range: bytes=0-3\r\n"), 200},
           {get("", "GET", "/v1/state/"), 404},
           {get("", "GET", "/v2/state"), 404},
           {get("", "POST", "/v1/state"), 405},
           {get("", "GET", "/v1/command"), 405},
           {get("", "DELETE", "/v1/command"), 405},
           {get("", "FOO", "/v1/state"), 405},
           {get("", "FOO", "/v1/other"), 404},
           {"GET /v1/state\r\n\r\n", 400},
           // A lone CR or a NUL anywhere in a head: no check reads past it.
           {get("X-A: a\rOrigin: brevimark://localhost\r\n"), 400},
           {get(std::string("X-A: a") + '\0' + "b\r\n"), 400},
           {std::string("GET /v1/state") + '\0' + " HTTP/1.1\r\nHost: " + host() + "\r\n" + auth + "\r\n", 400},
       }) {
    EXPECT_EQ(round_trip(port, c.request).status, c.status) << c.request;
  }
}

TEST_F(DeckBridge, CommandRouteStatusesInTheirOrder) {
  publish({Action::pen, Action::laser, Action::undo});
  const std::string bad_token = "Authorization: Bearer nope";
  std::string over(257, ' ');
  over.replace(0, 16, R"({"action":"pen"})");
  std::string exactly(256, ' ');
  exactly.replace(0, 16, R"({"action":"pen"})");
  std::string expecting_too_long = with_length("", "257");
  expecting_too_long.insert(expecting_too_long.find("\r\n\r\n"), "\r\nExpect: 100-continue");
  struct Case {
    std::string request;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {post(R"({"action":"pen"})", ""), 415},
           {post(R"({"action":"pen"})", "Content-Type: text/plain\r\n", bad_token), 415},
           {post(R"({"action":"pen"})", "Content-Type: application/json%3B\r\n"), 415},
           {post(over), 413},
           {post(over, "Content-Type: application/json\r\n", bad_token), 413},
           // A declared length is read as a number, however many digits it has.
           {with_length(R"({"action":"pen"})", "99999999999999999999999"), 413},
           {with_length(R"({"action":"Pen"})", "0000000000000000000000016"), 422},
           {with_length(R"({"action":"pen"})", "+16"), 400},
           {post(R"({"action":"pen")"), 400},
           {post(R"({"action":"pen"} {})"), 400},
           {post(R"({"action":"Pen"})"), 422},
           {post(R"({"action":"pen","lock":null})"), 422},
           {post(R"({"action":"pen","extra":1})"), 422},
           {post(R"({"action":"pen","action":"pen"})"), 422},
           {post("[]"), 422},
           {post(R"(["pen",true,1])"), 422},
           {post(R"({"action":"Pen",)", "Content-Type: application/json\r\n", bad_token), 422},
           // A chunked body is stopped as soon as it passes the limit.
           {chunked({over.substr(0, 200), over.substr(200)}), 413},
           {chunked({R"({"action":)", R"("Pen"})"}), 422},
           // Extensions and trailer fields are framing; the body is what the chunks hold.
           {chunked({R"({"action":)", R"("Pen"})"}, ";x=y", "X-Checked: 1\r\nX-Other: 2\r\n"), 422},
           // A client waiting to be told to send a body too long is answered at once.
           {expecting_too_long, 413},
           {post(R"({"action":"pen"})", "Content-Type: application/json\r\n", bad_token), 401},
           {post(R"({"action":"pen"})", "Content-Type: application/json\r\nOrigin:\r\n"), 401},
           {post(R"({"action":"undo","lock":true})"), 400},
           {post(R"({"action":"zoom_in"})"), 423},
           {post(exactly), 204},
           {post(R"(["laser",true])", "Content-Type: application/json; charset=utf-8\r\n"), 204},
           {post(R"({"action":"pen"})", "Content-Type: application/vnd.deck+json\r\n"), 204},
       }) {
    EXPECT_EQ(round_trip(port, c.request).status, c.status) << c.request;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));

  page = Page::refuse;  // success false: answered at once
  EXPECT_EQ(round_trip(port, post(R"({"action":"pen"})")).status, 409);
  page = Page::ignore;  // never acknowledged: the wait runs out
  EXPECT_EQ(round_trip(port, post(R"({"action":"pen"})")).status, 409);
  publish({Action::pen}, false);  // stale view
  EXPECT_EQ(round_trip(port, post(R"({"action":"pen"})")).status, 423);
}

// Requests sent together on one connection are answered in turn, each
// saying how many more it may carry, and the fifth closes it.
TEST_F(DeckBridge, RequestsSentTogetherAreAnsweredInTurnUpToFive) {
  std::string six;
  for (int i = 0; i < 6; ++i) six += get();
  auto answer = round_trip(port, six);
  auto all = answer.head + "\r\n\r\n" + answer.body;
  std::size_t answers = 0;
  for (auto at = all.find("HTTP/1.1 200 OK"); at != std::string::npos; at = all.find("HTTP/1.1 200 OK", at + 1)) ++answers;
  EXPECT_EQ(answers, 5u) << all;
  for (const char* left : {"max=4", "max=3", "max=2", "max=1"})
    EXPECT_NE(all.find(std::string("Keep-Alive: timeout=1, ") + left + "\r\n"), std::string::npos) << left;
  EXPECT_NE(all.find("Connection: close"), std::string::npos);
}

// A request the server will not take is answered at once while its client
// keeps its side open, rather than dropped unanswered at its deadline.
TEST_F(DeckBridge, RequestsThatCannotBeTakenAreAnsweredAtOnce) {
  std::string body(40, ' ');
  body.replace(0, 16, R"({"action":"Pen"})");
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  std::string trailer;
  for (int i = 0; i < 2000; ++i) trailer += "X-T: 0123456789\r\n";
  struct Case {
    std::string request;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {get("X-Long: " + std::string(17 * 1024, 'a') + "\r\n"), 431},
           {"GET /v1/state HTTP/1.1\nHost: " + host() + "\nAuthorization: Bearer " + token + "\n\n", 400},
           // Framing that cannot fit the buffer with the body it carries.
           {chunked(bytes, ";x=" + std::string(1000, 'e')), 413},
           {chunked({body}, "", trailer), 413},
       }) {
    auto answer = parse_answer(test_support::loopback_exchange(port, c.request, 10s, false));
    EXPECT_EQ(answer.status, c.status) << c.request.substr(0, 60);
    EXPECT_NE(answer.head.find("\r\nConnection: close"), std::string::npos) << answer.head;
  }
}

// A client that waits to be told before sending its body is told at once,
// and the body it then sends is read like any other.
TEST_F(DeckBridge, ExpectContinueIsAnsweredBeforeTheBody) {
  const std::string body = R"({"action":"Pen"})";
  std::string head = with_length("", std::to_string(body.size()));
  head.insert(head.size() - 2, "Expect: 100-continue\r\n");
  int fd = test_support::connect_loopback(port);
  ASSERT_GE(fd, 0);
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string interim(go_on.size(), '\0');
  ASSERT_EQ(::recv(fd, interim.data(), interim.size(), MSG_WAITALL), static_cast<ssize_t>(go_on.size()));
  EXPECT_EQ(interim, go_on);
  ASSERT_EQ(::send(fd, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
  ::shutdown(fd, SHUT_WR);
  std::string rest = test_support::read_to_end(fd);
  ::close(fd);
  EXPECT_EQ(parse_answer(rest).status, 422) << rest;
}


// An HTTP/1.0 client asking to keep its connection, in any case, has it
// kept and is told so; one that does not ask has it closed.
TEST_F(DeckBridge, HttpOneZeroKeepAliveIsMatchedWithoutRegardToCase) {
  for (const char* connection : {"keep-alive", "Keep-Alive", "KEEP-alive", ""}) {
    bool asked = *connection != '\0';
    std::string request = "GET /v1/state HTTP/1.0\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token + "\r\n" +
                          (asked ? "Connection: " + std::string(connection) + "\r\n" : "") + "\r\n";
    auto answer = round_trip(port, request + request);
    auto all = answer.head + "\r\n\r\n" + answer.body;
    std::size_t answers = 0;
    for (auto at = all.find("HTTP/1.1 200 OK"); at != std::string::npos; at = all.find("HTTP/1.1 200 OK", at + 1)) ++answers;
    EXPECT_EQ(answers, asked ? 2u : 1u) << connection << "\n" << all;
    EXPECT_NE(answer.head.find(asked ? "\r\nConnection: keep-alive" : "\r\nConnection: close"), std::string::npos)
        << connection << "\n" << answer.head;
  }
}

// Header names in capitals, under a locale whose lower case of 'I' is not
// 'i': the bridge's own checks and the library's reading of the body
// compare them by ASCII rules.
TEST_F(DeckBridge, HeaderNamesInCapitalsAreReadTheSameUnderATurkishLocale) {
  test_support::ScopedLocale turkish(test_support::turkish_locale);
  ASSERT_TRUE(turkish.set()) << "scripts/setup makes it";
  publish({Action::pen});
  auto capitals = [](std::string request) {
    const std::size_t head_end = request.find("\r\n\r\n");
    for (std::size_t line = request.find("\r\n") + 2; line < head_end; line = request.find("\r\n", line) + 2)
      for (std::size_t i = line; request[i] != ':'; ++i)
        if (request[i] >= 'a' && request[i] <= 'z') request[i] = static_cast<char>(request[i] - 'a' + 'A');
    return request;
  };
  struct Case {
    std::string request;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {capitals(post(R"({"action":"pen"})", "Content-Type: APPLICATION/JSON\r\n")), 204},
           {capitals(chunked({R"({"action":)", R"("Pen"})"})), 422},
       }) {
    EXPECT_EQ(round_trip(port, c.request).status, c.status) << c.request;
  }
  auto closing = round_trip(port, capitals(get("Connection: close\r\n")));
  EXPECT_EQ(closing.status, 200);
  EXPECT_NE(closing.head.find("\r\nConnection: close"), std::string::npos) << closing.head;
}

TEST_F(DeckBridge, BusyWhilePendingAndTurningOffEndsTheWait) {
  publish({Action::pen});
  page = Page::ignore;
  auto first = std::async(std::launch::async, [&] { return round_trip(port, post(R"({"action":"pen"})")).status; });
  for (;;) {
    {
      std::lock_guard lock(state.shared->mutex);
      if (state.shared->inner.pending) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(round_trip(port, post(R"({"action":"pen"})")).status, 409);  // busy
  EXPECT_EQ(first.get(), 409);  // runs out
}

TEST_F(DeckBridge, IdleConnectionsDoNotKeepAPressFromThePage) {
  auto publisher = keep_publishing();
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    int fd = test_support::connect_loopback(port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  EXPECT_EQ(round_trip(port, post(R"({"action":"pen"})")).status, 204);
  for (int fd : idle) ::close(fd);
}

int connect_to(std::uint16_t port) {
  int fd = test_support::connect_loopback(port);
  EXPECT_GE(fd, 0);
  return fd;
}

// Programs that connect, send a byte and fall silent, again and again,
// cannot shut the plug-in out: its reads and its press are answered in
// time while they do, and as before once they stop.
TEST_F(DeckBridge, SilentReconnectingClientsCannotShutThePlugInOut) {
  using Clock = std::chrono::steady_clock;
  test_support::raise_descriptor_limit();
  auto publisher = keep_publishing();
  {
    test_support::SilentFlood flood(port, 120);
    for (auto until = Clock::now() + 10s; flood.connections() < 120 && Clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    // The client gives up on an answer that keeps it waiting 3 seconds (no
    // status then); a press answers 204 only when the page acknowledged it
    // within the hand-off.
    for (int i = 0; i < 12; ++i) {
      EXPECT_EQ(round_trip(port, get(), 3s).status, 200) << "read " << i;
      std::this_thread::sleep_for(150ms);
    }
    EXPECT_EQ(round_trip(port, post(R"({"action":"pen"})"), 4s).status, 204);
  }
  EXPECT_EQ(round_trip(port, get()).status, 200);
  EXPECT_EQ(round_trip(port, post(R"({"action":"pen"})")).status, 204);
}

// Silent connections cost no thread: with a thousand of them open, an
// authorised read is answered and the threads stay few.
TEST_F(DeckBridge, AThousandSilentConnectionsCostNoThreads) {
  test_support::raise_descriptor_limit();
  auto threads = test_support::thread_count();
  std::vector<int> silent;
  for (int i = 0; i < 1000; ++i) {
    silent.push_back(connect_to(port));
    ::send(silent.back(), "G", 1, MSG_NOSIGNAL);
  }
  EXPECT_EQ(round_trip(port, get(), 3s).status, 200);
  EXPECT_LE(test_support::thread_count(), threads + 2);
  for (int fd : silent) ::close(fd);
}

class LongWait : public DeckBridge {
 protected:
  LongWait() : DeckBridge(std::chrono::minutes(10)) {}
};

TEST_F(LongWait, TurningOffAnswersAWaitingRequestAtOnce) {
  publish({Action::pen});
  page = Page::ignore;
  auto waiting = std::async(std::launch::async, [&] { return round_trip(port, post(R"({"action":"pen"})")).status; });
  for (;;) {
    {
      std::lock_guard lock(state.shared->mutex);
      if (state.shared->inner.pending) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  shutdown(state);
  EXPECT_EQ(waiting.get(), 409);
  EXPECT_FALSE(fs::exists(discovery_file()));
  wait_for_servers();  // the server stopped
}

TEST(BridgeEnable, LinkedDiscoveryFolderIsRefusedAndNothingListens) {
  test_support::TempDir elsewhere;
  fs::create_directories(discovery_folder().parent_path());
  fs::create_directory_symlink(elsewhere.path(), discovery_folder());
  DeckState state;
  auto sockets = open_sockets();
  auto status = deck_enable(main_window, state, {}, true);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Stream Deck discovery must use a real local directory");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_EQ(open_sockets(), sockets);
  EXPECT_FALSE(deck_status(main_window, state)->enabled);
  wait_for_servers();
}

TEST(BridgeEnable, TokenIsUnpaddedUrlSafeBase64OfThirtyTwoBytes) {
  auto a = new_token(), b = new_token();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[A-Za-z0-9_-]{43}"))) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
