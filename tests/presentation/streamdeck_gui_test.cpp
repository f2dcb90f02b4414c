// The control deck through the real channel: the page turns the bridge on,
// publishes its view and answers a press that a raw HTTP client sends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "platform/app_paths.hpp"
#include "presentation/streamdeck_bridge.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

// Opens a loopback TCP connection, sends one POST to /v1/command carrying the bearer token and
// JSON body, reads the whole reply and returns its three-digit status, or -1 when the connect
// fails or the reply does not begin with "HTTP/1.1 ".
int post_command(std::uint16_t port, const std::string& token, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  std::string request = "POST /v1/command HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // Half-closing the write side above lets the server see the end of the request, and this loop
  // then reads until recv returns 0 when the server closes, or an error.
  std::string reply;
  char buffer[1024];
  ssize_t got;
  while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, got);
  ::close(fd);
  // For the reply "HTTP/1.1 204 No Content", substr(9, 3) is "204" and the result is 204.
  return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(reply.substr(9, 3)) : -1;
}

// The page's listener claims each emitted id and then acknowledges it as a success. This lets the
// later raw HTTP press complete without any further help from the test.
TEST(DeckChannel, PageEnablesPublishesClaimsAndAcknowledges) {
  test_support::AppHarness harness;
  json setup = harness.page(R"js(
    const invoke = (cmd, args) => window.__BREVIMARK__.invoke(cmd, args);
    window.claimed = [];
    await window.__BREVIMARK_EVENTS__.listen('brevimark-streamdeck', async e => {
      const command = await invoke('deck_claim', {id: e.payload});
      window.claimed.push({id: e.payload, command});
      await invoke('deck_ack', {id: e.payload, success: true});
    });
    const before = await invoke('deck_status', {});
    const enabled = await invoke('deck_enable', {enabled: true});
    let refused;
    try { await invoke('deck_publish', {view: {ready: true, active: [], available: ['Pen']}}); } catch (e) { refused = e; }
    const published = await invoke('deck_publish', {view: [true, ['pen'], ['pen', 'laser']]});
    return {before, enabled, refused, published};
  )js");
  ASSERT_TRUE(setup.contains("ok")) << setup.dump();
  EXPECT_EQ(setup["ok"]["before"], json::parse(R"({"enabled":false})"));
  EXPECT_EQ(setup["ok"]["enabled"], json::parse(R"({"enabled":true})"));
  EXPECT_TRUE(setup["ok"]["published"].is_null());
  const auto refused = setup["ok"]["refused"].get<std::string>();
  EXPECT_NE(refused.find("deck_publish"), std::string::npos) << refused;
  EXPECT_NE(refused.find("view"), std::string::npos) << refused;

  // Once enabled, the bridge has a discovery file named by this process id under the app data
  // folder's streamdeck directory. It holds the port and token that post_command needs.
  auto discovery = json::parse(test_support::read_file(platform::app_data_dir().value() / "streamdeck" /
                                                       (std::to_string(::getpid()) + ".json")));
  auto port = discovery["port"].get<std::uint16_t>();
  auto token = discovery["token"].get<std::string>();
  // The press runs on a worker while pump_until keeps polling its future on this thread. The
  // request returns only after the page's listener has claimed and acknowledged the command.
  auto press = std::async(std::launch::async, [&] { return post_command(port, token, R"({"action":"laser","lock":true})"); });
  ASSERT_TRUE(test_support::pump_until([&] { return press.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  // An acknowledged command is expected to answer 204 with no body.
  EXPECT_EQ(press.get(), 204);

  json after = harness.page(R"js(
    const invoke = (cmd, args) => window.__BREVIMARK__.invoke(cmd, args);
    const off = await invoke('deck_enable', {enabled: false});
    return {claimed: window.claimed, off};
  )js");
  ASSERT_TRUE(after.contains("ok")) << after.dump();
  // The first id the bridge hands out is "1", and the claimed command carries the action and lock
  // from the HTTP body unchanged.
  EXPECT_EQ(after["ok"]["claimed"], json::parse(R"([{"id":"1","command":{"action":"laser","lock":true}}])"));
  EXPECT_EQ(after["ok"]["off"], json::parse(R"({"enabled":false})"));
  // Waits for the bridge's servers to end before the harness and its services go away.
  streamdeck::wait_for_servers();
}

}  // namespace

namespace {

// Destroying the main window is expected to remove the discovery file and clear the shared token
// without any deck_enable call.
TEST(DeckChannel, ClosingTheControlWindowTurnsTheBridgeOff) {
  test_support::AppHarness harness;
  json enabled = harness.page("return await window.__BREVIMARK__.invoke('deck_enable', {enabled: true});");
  ASSERT_EQ(enabled, json::parse(R"({"ok":{"enabled":true}})")) << enabled.dump();
  auto file = platform::app_data_dir().value() / "streamdeck" / (std::to_string(::getpid()) + ".json");
  ASSERT_TRUE(std::filesystem::exists(file));
  harness.main()->destroy();
  EXPECT_TRUE(test_support::pump_until([&] { return !std::filesystem::exists(file); }));
  streamdeck::wait_for_servers();  // the server stopped too
  // The shared token is read under the shared mutex, the same lock the deck state code takes.
  std::lock_guard lock(harness.services.deck->shared->mutex);
  EXPECT_TRUE(harness.services.deck->shared->inner.token.empty());
}

}  // namespace
