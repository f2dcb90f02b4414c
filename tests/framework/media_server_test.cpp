#include <gtest/gtest.h>
#include <httplib.h>

#include "framework/asset_scope.hpp"
#include "framework/media_server.hpp"
#include "support/silent_flood.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(MediaServer, ServesTheAssetScopeWithRangesOnlyUnderItsToken) {
  test_support::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "media");
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>(i * 13));
  test_support::write_file(root / "media/clip one.webm", bytes);
  test_support::write_file(root / "secret.txt", "secret");
  framework::AssetScope scope;
  ASSERT_TRUE(scope.allow_directory(root / "media"));

  auto server = framework::MediaServer::start(scope);
  ASSERT_TRUE(server) << server.error();
  const auto& base = (*server)->base();
  ASSERT_TRUE(base.starts_with((*server)->origin() + "/"));
  std::string token_path = base.substr((*server)->origin().size());  // "/<32 hex>/"
  EXPECT_EQ(token_path.size(), 34u);

  httplib::Client client((*server)->origin());
  // What the bridge does: the asset address's path component after the base.
  auto encoded = [](const fs::path& p) {
    return framework::asset_url(p.string()).substr(std::string("asset://localhost/").size());
  };

  auto whole = client.Get(token_path + encoded(root / "media/clip one.webm"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, bytes);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "video/webm");

  auto part = client.Get(token_path + encoded(root / "media/clip one.webm"), {{"Range", "bytes=1000-200999"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 1000-200999/300000");
  EXPECT_EQ(part->body, bytes.substr(1000, 200000));

  struct Refused {
    std::string path;
    int status;
  } refused[] = {
      {token_path + encoded(root / "secret.txt"), 403},
      {token_path + encoded(root / "media/../secret.txt"), 403},
      {token_path + encoded(root / "media/none.webm"), 404},
      {"/" + std::string(32, '0') + "/" + encoded(root / "media/clip one.webm"), 404},  // wrong token
      {"/" + encoded(root / "media/clip one.webm"), 404},                              // no token
  };
  for (const auto& r : refused) {
    auto answer = client.Get(r.path);
    ASSERT_TRUE(answer) << r.path;
    EXPECT_EQ(answer->status, r.status) << r.path;
  }
}

// Local programs holding connections silently do not stop the media: a
// ranged request with the run's token is still answered while 120 of them
// reconnect again and again.
TEST(MediaServer, SilentReconnectingClientsDoNotStopTheMedia) {
  using namespace std::chrono_literals;
  test_support::raise_descriptor_limit();
  test_support::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  std::string bytes(2'000'000, 'v');
  for (std::size_t i = 0; i < bytes.size(); i += 997) bytes[i] = static_cast<char>(i);
  test_support::write_file(root / "clip.webm", bytes);
  framework::AssetScope scope;
  ASSERT_TRUE(scope.allow_directory(root));
  auto server = framework::MediaServer::start(scope);
  ASSERT_TRUE(server) << server.error();
  auto port = static_cast<std::uint16_t>(std::stoi((*server)->origin().substr((*server)->origin().rfind(':') + 1)));
  std::string path = (*server)->base().substr((*server)->origin().size()) +
                     framework::asset_url((root / "clip.webm").string()).substr(std::string("asset://localhost/").size());

  test_support::SilentFlood flood(port, 120);
  for (auto until = std::chrono::steady_clock::now() + 10s; flood.connections() < 120 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 10; ++i) {
    httplib::Client client((*server)->origin());
    client.set_connection_timeout(3s);
    client.set_read_timeout(3s);
    auto first = std::to_string(i * 150'000);
    auto part = client.Get(path, {{"Range", "bytes=" + first + "-" + std::to_string(i * 150'000 + 99'999)}});
    ASSERT_TRUE(part) << "request " << i << ": " << httplib::to_string(part.error());
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, bytes.substr(i * 150'000, 100'000));
    std::this_thread::sleep_for(200ms);
  }
}

}  // namespace
