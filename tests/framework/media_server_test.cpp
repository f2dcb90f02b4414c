#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "framework/asset_scope.hpp"
#include "framework/media_server.hpp"
#include "support/descriptor_pressure.hpp"
#include "support/silent_flood.hpp"
#include "support/slow_fs.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A media server over one folder, and the path under its token of a file in it.
struct Serving {
  explicit Serving(const std::string& bytes, const std::string& name = "clip.webm") {
    root = fs::canonical(dir.path());
    test_support::write_file(root / name, bytes);
    EXPECT_TRUE(scope->allow_directory(root));
    auto started = framework::MediaServer::start(scope);
    if (!started) throw std::runtime_error(started.error());
    server = std::move(*started);
    port = static_cast<std::uint16_t>(std::stoi(server->origin().substr(server->origin().rfind(':') + 1)));
    path = server->base().substr(server->origin().size()) +
           framework::asset_url((root / name).string()).substr(std::string("asset://localhost/").size());
  }
  std::string get(const std::string& extra = "") const {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
  }

  test_support::TempDir dir;
  fs::path root;
  std::shared_ptr<framework::AssetScope> scope = std::make_shared<framework::AssetScope>();
  std::unique_ptr<framework::MediaServer> server;
  std::uint16_t port = 0;
  std::string path;
};

// One answer off a kept connection: its head, then Content-Length bytes.
struct Reply {
  std::string head, body;
};
Reply read_reply(int fd) {
  Reply reply;
  std::string in;
  char buffer[4096];
  std::size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return reply;
    in.append(buffer, got);
  }
  reply.head = in.substr(0, end + 2);
  reply.body = in.substr(end + 4);
  auto at = reply.head.find("\r\nContent-Length: ");
  std::size_t length = at == std::string::npos ? 0 : std::stoul(reply.head.substr(at + 18));
  while (reply.body.size() < length) {
    ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, length - reply.body.size()), 0);
    if (got <= 0) break;
    reply.body.append(buffer, got);
  }
  return reply;
}

std::size_t resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

TEST(MediaServer, ServesTheAssetScopeWithRangesOnlyUnderItsToken) {
  test_support::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "media");
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>(i * 13));
  test_support::write_file(root / "media/clip one.webm", bytes);
  test_support::write_file(root / "secret.txt", "secret");
  std::shared_ptr<framework::AssetScope> scope = std::make_shared<framework::AssetScope>();
  ASSERT_TRUE(scope->allow_directory(root / "media"));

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
  std::shared_ptr<framework::AssetScope> scope = std::make_shared<framework::AssetScope>();
  ASSERT_TRUE(scope->allow_directory(root));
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

// A head the server cannot read exactly is refused at once, whatever the
// path it asks for, while the client keeps its side open.
TEST(MediaServer, HeadsThatCannotBeReadExactlyAreRefusedAtOnce) {
  Serving media("media bytes");
  struct Case {
    std::string request;
    std::string status_line;
  };
  auto get = [&](const std::string& extra) { return media.get("Connection: close\r\n" + extra); };
  std::string bare_lf = get("");
  for (std::size_t at; (at = bare_lf.find("\r\n")) != std::string::npos;) bare_lf.erase(at, 1);
  for (const auto& c : std::vector<Case>{
           {get(""), "HTTP/1.1 200 OK\r\n"},
           {get("X-A: a\rRange: bytes=0-1\r\n"), "HTTP/1.1 400 Bad Request\r\n"},
           {get(std::string("X-A: a") + '\0' + "\r\n"), "HTTP/1.1 400 Bad Request\r\n"},
           {bare_lf, "HTTP/1.1 400 Bad Request\r\n"},
           {get("X-Long: " + std::string(17 * 1024, 'a') + "\r\n"), "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
       }) {
    auto reply = test_support::loopback_exchange(media.port, c.request, 10s, false);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.request.substr(0, 80) << "\n-> " << reply.substr(0, 80);
  }
}

// The server's end of a loopback connection, found among this process's
// descriptors by its addresses; -1 when there is none.
int server_end_of(int client) {
  sockaddr_in mine{}, theirs{};
  socklen_t length = sizeof mine;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &length) != 0) return -1;
  length = sizeof theirs;
  if (::getpeername(client, reinterpret_cast<sockaddr*>(&theirs), &length) != 0) return -1;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{}, peer{};
    socklen_t size = sizeof local;
    if (fd == client || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET) continue;
    size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
    if (local.sin_port == theirs.sin_port && peer.sin_port == mine.sin_port) return fd;
  }
  return -1;
}

// Small ranges asked one after another on one kept connection are each
// answered whole, from a socket that sends small writes at once: the file
// part never waits behind the head for the client's delayed
// acknowledgement (40 ms a time; the answer rate is in the benchmarks).
TEST(MediaServer, KeptAliveRangeRequestsAreNotHeldBack) {
  std::string bytes(1'000'000, 'r');
  for (std::size_t i = 0; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(i);
  Serving media(bytes);
  int fd = test_support::connect_loopback(media.port);
  ASSERT_GE(fd, 0);
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  for (int i = 0; i < 41; ++i) {
    auto first = static_cast<std::size_t>(i) * 20'000;
    auto request = media.get("Range: bytes=" + std::to_string(first) + "-" + std::to_string(first + 999) + "\r\n");
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    auto reply = read_reply(fd);
    ASSERT_TRUE(reply.head.starts_with("HTTP/1.1 206 ")) << "request " << i << ": " << reply.head;
    EXPECT_EQ(reply.body, bytes.substr(first, 1000));
  }
  int server_end = server_end_of(fd);  // accepted by now: it answered
  ASSERT_GE(server_end, 0);
  int nodelay = 0;
  socklen_t size = sizeof nodelay;
  ASSERT_EQ(::getsockopt(server_end, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
  EXPECT_EQ(nodelay, 1);
  ::close(fd);
}

// Readers that stall part-way through a large file cost no buffer of ours
// each: with hundreds of them the memory grows little, and a range asked
// meanwhile is answered.
TEST(MediaServer, SlowReadersOfALargeFileHoldNoBufferEach) {
  test_support::raise_descriptor_limit();
  std::string bytes(4 << 20, 's');
  for (std::size_t i = 0; i < bytes.size(); i += 4093) bytes[i] = static_cast<char>(i);
  Serving media(bytes);
  auto warm = test_support::loopback_exchange(media.port, media.get("Range: bytes=0-9\r\n"), 10s);
  ASSERT_TRUE(warm.starts_with("HTTP/1.1 206 ")) << warm;
  auto before = resident_kib();
  constexpr int readers = 300;
  std::vector<int> slow;
  for (int i = 0; i < readers; ++i) {
    int fd = test_support::connect_loopback(media.port, 4096);
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    auto request = media.get();
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // The head and a first byte of the file: the server is sending the file.
    std::string in;
    char buffer[512];
    while (in.find("\r\n\r\n") == std::string::npos || in.size() == in.find("\r\n\r\n") + 4) {
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      ASSERT_GT(got, 0) << "reader " << i;
      in.append(buffer, got);
    }
  }
  auto grown_mib = (static_cast<double>(resident_kib()) - static_cast<double>(before)) / 1024;
  httplib::Client client(media.server->origin());
  client.set_read_timeout(5s);
  auto part = client.Get(media.path, {{"Range", "bytes=1000-1999"}});
  ASSERT_TRUE(part) << httplib::to_string(part.error());
  EXPECT_EQ(part->body, bytes.substr(1000, 1000));
  for (int fd : slow) ::close(fd);
  // A buffer of 256 KiB each would be 75 MiB.
  EXPECT_LT(grown_mib, 24.0);
}

// One answer off the wire: status, head and a body of its Content-Length.
struct Answer {
  int status = 0;
  std::string head, body;
  bool has(const std::string& line) const { return (head + "\r\n").find("\r\n" + line + "\r\n") != std::string::npos; }
};

// The answers in what a connection received.
std::vector<Answer> answers_in(const std::string& wire) {
  std::vector<Answer> answers;
  std::size_t at = 0;
  while (at < wire.size()) {
    auto end = wire.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    Answer answer;
    answer.head = wire.substr(at, end - at);
    answer.status = std::stoi(answer.head.substr(9, 3));
    std::size_t length = 0;
    auto found = answer.head.find("\r\nContent-Length: ");
    if (found != std::string::npos) length = std::stoul(answer.head.substr(found + 18));
    answer.body = wire.substr(end + 4, length);
    at = end + 4 + length;
    answers.push_back(std::move(answer));
  }
  return answers;
}

// A media server serving one real file of a thousand bytes, spoken to by a
// raw client so the request lines on the wire are exactly the test's.
class MediaWire : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(dir.path());
    for (int i = 0; i < 100; ++i) bytes += "0123456789";
    test_support::write_file(root / "clip.webm", bytes);
    ASSERT_TRUE(scope->allow_directory(root));
    auto started = framework::MediaServer::start(scope);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    port = static_cast<std::uint16_t>(std::stoi(server->origin().substr(server->origin().rfind(':') + 1)));
  }

  std::string path_of(const std::string& name) const {
    return server->base().substr(server->origin().size()) +
           framework::asset_url((root / name).string()).substr(std::string("asset://localhost/").size());
  }
  std::string get(const std::string& extra = "", const std::string& version = "HTTP/1.1",
                  const std::string& name = "clip.webm") const {
    return "GET " + path_of(name) + " " + version + "\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
  }

  int connect() const {
    int fd = test_support::connect_loopback(port);
    EXPECT_GE(fd, 0);
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return fd;
  }
  static void send_all(int fd, const std::string& text) {
    EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // Reads one whole answer from a connection that stays open.
  static Answer next_answer(int fd) {
    std::string wire;
    char buffer[4096];
    for (;;) {
      auto answers = answers_in(wire);
      if (!answers.empty()) {
        auto length_at = answers[0].head.find("\r\nContent-Length: ");
        std::size_t length = length_at == std::string::npos ? 0 : std::stoul(answers[0].head.substr(length_at + 18));
        if (answers[0].body.size() == length) return answers[0];
      }
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return {};
      wire.append(buffer, static_cast<std::size_t>(got));
    }
  }
  // Sends `requests` together, half-closes, and reads every answer.
  std::vector<Answer> exchange(const std::string& requests) const {
    int fd = connect();
    send_all(fd, requests);
    ::shutdown(fd, SHUT_WR);
    std::string wire = test_support::read_to_end(fd);
    ::close(fd);
    return answers_in(wire);
  }

  test_support::TempDir dir;
  fs::path root;
  std::string bytes;
  std::shared_ptr<framework::AssetScope> scope = std::make_shared<framework::AssetScope>();
  std::unique_ptr<framework::MediaServer> server;
  std::uint16_t port = 0;
};

// A Range that must be ignored gives the whole file, never 416; so does a
// Range under an If-Range, since the server sends no validator to match.
TEST_F(MediaWire, RangesThatMustBeIgnoredGiveTheWholeFile) {
  struct Case {
    std::string headers;
    int status;
    std::string content_range, body;
  };
  const std::string whole = bytes;
  for (const auto& c : std::vector<Case>{
           {"", 200, "", whole},
           {"Range: bytes=2-5\r\n", 206, "bytes 2-5/1000", "2345"},
           {"Range: bytes=990-\r\n", 206, "bytes 990-999/1000", "0123456789"},
           {"Range: items=0-1\r\n", 200, "", whole},
           {"Range: bytes=5-1\r\n", 200, "", whole},
           {"Range: bytes=abc\r\n", 200, "", whole},
           {"Range: bytes=0-1,5-6\r\n", 200, "", whole},
           {"Range: bytes=2-5\r\nIf-Range: \"v1\"\r\n", 200, "", whole},
           {"Range: bytes=2-5\r\nIf-Range: W/\"v1\"\r\n", 200, "", whole},
           {"Range: bytes=2-5\r\nIf-Range: Wed, 21 Oct 2015 07:28:00 GMT\r\n", 200, "", whole},
           {"If-Range: \"v1\"\r\n", 200, "", whole},
           {"Range: bytes=1000-\r\n", 416, "bytes */1000", ""},
       }) {
    auto answers = exchange(get(c.headers));
    ASSERT_EQ(answers.size(), 1u) << c.headers;
    const auto& a = answers[0];
    EXPECT_EQ(a.status, c.status) << c.headers << a.head;
    EXPECT_TRUE(a.body == c.body) << c.headers << a.body.size() << " bytes";
    if (c.content_range.empty()) {
      EXPECT_EQ(a.head.find("Content-Range"), std::string::npos) << c.headers << a.head;
    } else {
      EXPECT_TRUE(a.has("Content-Range: " + c.content_range)) << c.headers << a.head;
    }
    if (c.status != 416) {
      EXPECT_TRUE(a.has("Content-Type: video/webm")) << c.headers << a.head;
    }
  }
}

// "Connection" tokens match without regard to case: an HTTP/1.0 client
// asking to keep the connection has it kept and is told so; one that does
// not ask, or any client saying close, has it closed after one answer.
TEST_F(MediaWire, ConnectionTokensMatchWithoutRegardToCase) {
  struct Case {
    std::string version, connection;
    bool kept;
  };
  for (const auto& c : std::vector<Case>{
           {"HTTP/1.0", "keep-alive", true},
           {"HTTP/1.0", "Keep-Alive", true},
           {"HTTP/1.0", "KEEP-ALIVE", true},
           {"HTTP/1.0", "", false},
           {"HTTP/1.1", "", true},
           {"HTTP/1.1", "close", false},
           {"HTTP/1.1", "Close", false},
           {"HTTP/1.0", "Keep-Alive, CLOSE", false},
       }) {
    std::string extra = c.connection.empty() ? "" : "Connection: " + c.connection + "\r\n";
    std::string label = c.version + " " + c.connection;
    auto answers = exchange(get(extra, c.version) + get(extra, c.version));
    ASSERT_EQ(answers.size(), c.kept ? 2u : 1u) << label;
    for (const auto& a : answers) {
      EXPECT_EQ(a.status, 200) << label;
      EXPECT_TRUE(a.body == bytes) << label;
    }
    const auto& first = answers[0];
    if (!c.kept) {
      EXPECT_TRUE(first.has("Connection: close")) << label << "\n" << first.head;
    } else if (c.version == "HTTP/1.0") {
      EXPECT_TRUE(first.has("Connection: keep-alive")) << label << "\n" << first.head;
    } else {
      EXPECT_EQ(first.head.find("Connection:"), std::string::npos) << label << "\n" << first.head;
    }
  }
}

// With every descriptor in use, an existing file cannot be opened: that is
// the server's fault for now (503), not a missing file (404), and the same
// connection is served again once descriptors are free.
TEST_F(MediaWire, ADescriptorShortageIsAServerFaultNotAMissingFile) {
  const std::string request = get();
  int fd = connect();
  send_all(fd, request);
  EXPECT_EQ(next_answer(fd).status, 200);
  // The answer can arrive before the server lets go of the file it came
  // from: that descriptor would be free under the pressure below.
  auto file_held = [target = (root / "clip.webm").string()] {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      if (fs::read_symlink(entry.path(), error).string() == target) return true;
    }
    return false;
  };
  for (auto until = std::chrono::steady_clock::now() + 10s; file_held() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(file_held());
  // Only locals while no descriptor is left: a sanitizer's check of the
  // fixture's type would need one.
  Answer refused;
  {
    test_support::DescriptorPressure pressure;
    ASSERT_TRUE(pressure.full());
    send_all(fd, request);
    refused = next_answer(fd);
  }
  EXPECT_EQ(refused.status, 503) << refused.head;
  EXPECT_EQ(refused.body, "");
  send_all(fd, request);
  auto again = next_answer(fd);
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(again.body == bytes);
  send_all(fd, get("", "HTTP/1.1", "none.webm"));
  EXPECT_EQ(next_answer(fd).status, 404);
  ::close(fd);
}


// A media server over a folder holding a mounted slow file system, whose
// reads past its first 8 MiB are held, and a local file.
struct OnAShare {
  OnAShare()
      : root((fs::create_directory(fs::path(dir.path()) / "share"), fs::canonical(dir.path()))),
        slow(root / "share", 64 << 20, 8 << 20) {
    test_support::write_file(root / "local.webm", std::string(4096, 'l'));
    EXPECT_TRUE(scope->allow_directory(root));
    auto started = framework::MediaServer::start(scope);
    if (!started) throw std::runtime_error(started.error());
    server = std::move(*started);
    port = static_cast<std::uint16_t>(std::stoi(server->origin().substr(server->origin().rfind(':') + 1)));
  }
  std::string get(const fs::path& file, const std::string& range) const {
    return "GET " + server->base().substr(server->origin().size()) +
           framework::asset_url(file.string()).substr(std::string("asset://localhost/").size()) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + range + "\r\n\r\n";
  }
  int ask(const fs::path& file, const std::string& range) const {
    int fd = test_support::connect_loopback(port);
    EXPECT_GE(fd, 0);
    timeval wait{20, 0};  // only so that a server that never answers ends the test
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    auto request = get(file, range);
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    return fd;
  }
  test_support::TempDir dir;
  fs::path root;
  test_support::SlowFileSystem slow;
  std::shared_ptr<framework::AssetScope> scope = std::make_shared<framework::AssetScope>();
  std::unique_ptr<framework::MediaServer> server;
  std::uint16_t port = 0;
};

// A video on a share that stops answering holds only its own ranges:
// while one range of it waits on a held read, six more ranges of it (their
// opens wait behind that read) leave a range of a local file answered.
TEST(MediaServer, AShareThatStopsAnsweringHoldsOnlyItsOwnRanges) {
  if (!test_support::SlowFileSystem::available()) GTEST_SKIP() << "no /dev/fuse: the slow file system cannot be mounted";
  OnAShare media;
  auto video = media.slow.file();
  int first = media.ask(video, "16777216-");
  ASSERT_TRUE(media.slow.wait_until_held(16 << 20, 64 << 20));
  std::vector<int> more;
  for (int i = 0; i < 6; ++i) more.push_back(media.ask(video, std::to_string(i * 100) + "-" + std::to_string(i * 100 + 9)));
  std::this_thread::sleep_for(200ms);  // for them to be taken up (not a bound: they are held either way)
  int local = media.ask(media.root / "local.webm", "1000-1009");
  auto answer = read_reply(local);
  ::close(local);
  EXPECT_TRUE(answer.head.starts_with("HTTP/1.1 206 ")) << "the local range was not answered while the share hung: "
                                                        << answer.head;
  EXPECT_EQ(answer.body, std::string(10, 'l'));
  EXPECT_TRUE(media.slow.holds_read_in(16 << 20, 64 << 20));
  media.slow.release();
  for (int i = 0; i < 6; ++i) {
    auto reply = read_reply(more[i]);
    EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 206 ")) << i << ": " << reply.head;
    std::string expected;
    for (int k = 0; k < 10; ++k) expected.push_back(test_support::slow_fs_byte(i * 100 + k));
    EXPECT_EQ(reply.body, expected) << i;
    ::close(more[i]);
  }
  ::close(first);
}

// The program's end does not wait for a read that does not return: the
// server goes while a range waits on a held read, and the read, let go
// later, finds nothing it touches gone.
TEST(MediaServer, EndsWithoutWaitingForAHeldRead) {
  if (!test_support::SlowFileSystem::available()) GTEST_SKIP() << "no /dev/fuse: the slow file system cannot be mounted";
  OnAShare media;
  int fd = media.ask(media.slow.file(), "16777216-");
  ASSERT_TRUE(media.slow.wait_until_held(16 << 20, 64 << 20));
  media.server.reset();
  EXPECT_TRUE(media.slow.holds_read_in(16 << 20, 64 << 20)) << "the end waited for the held read to return";
  char byte;
  while (::recv(fd, &byte, 1, 0) > 0) {
  }
  media.scope.reset();
  media.slow.release();
  std::this_thread::sleep_for(100ms);  // the read returns to a server that is gone
  ::close(fd);
}

// A player reads the start of a video on a share and pauses, and then the
// share stops answering: closing the video's descriptor waits for it. The
// player resetting its connection, or the server going while it pauses,
// leaves that close to a thread of its own: a range of a local file is
// answered while it waits, and the server's end does not wait for it.
TEST(MediaServer, AHeldCloseOnAShareHoldsNeitherOtherRangesNorTheEnd) {
  if (!test_support::SlowFileSystem::available()) GTEST_SKIP() << "no /dev/fuse: the slow file system cannot be mounted";
  for (bool resets : {true, false}) {
    SCOPED_TRACE(resets ? "the player resets its connection" : "the server goes while the player pauses");
    OnAShare media;
    // A small receive buffer keeps what the server sends ahead well inside
    // the file's fast part: no read is held, only the close.
    int player = test_support::connect_loopback(media.port, 64 << 10);
    ASSERT_GE(player, 0);
    timeval wait{20, 0};  // only so that a server that never answers ends the test
    ::setsockopt(player, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    auto request = media.get(media.slow.file(), "0-");
    ASSERT_EQ(::send(player, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string in;
    char buffer[16 * 1024];
    while (in.size() < 200'000) {
      ssize_t got = ::recv(player, buffer, sizeof buffer, 0);
      ASSERT_GT(got, 0) << "after " << in.size() << " bytes";
      in.append(buffer, static_cast<std::size_t>(got));
    }
    ASSERT_TRUE(in.starts_with("HTTP/1.1 206 ")) << in.substr(0, 80);
    media.slow.hold_closes();
    if (resets) {
      linger reset{1, 0};
      ::setsockopt(player, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(player);
      player = -1;
      ASSERT_TRUE(media.slow.wait_until_close_held()) << "the video's descriptor was not closed";
      int local = media.ask(media.root / "local.webm", "1000-1009");
      auto answer = read_reply(local);
      ::close(local);
      EXPECT_TRUE(answer.head.starts_with("HTTP/1.1 206 "))
          << "the local range was not answered while the video's close was held: " << answer.head;
      EXPECT_EQ(answer.body, std::string(10, 'l'));
      EXPECT_TRUE(media.slow.holds_close());
    }
    auto ended = std::async(std::launch::async, [&] { media.server.reset(); });
    EXPECT_TRUE(media.slow.wait_until_close_held()) << "the video's descriptor was not closed";
    EXPECT_TRUE(ended.wait_for(20s) == std::future_status::ready) << "the server's end waited for the held close";
    EXPECT_TRUE(media.slow.holds_close()) << "the server's end waited for the held close";
    media.slow.release();
    ended.wait();
    if (player >= 0) ::close(player);
  }
}

}  // namespace
