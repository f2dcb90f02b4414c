// The loopback servers' answer rate on kept-alive connections, each beside
// a reference measured in the same run: wrk (Debian's) drives 64 kept-alive
// connections at a server for a few seconds. The reference is a minimal
// cpp-httplib server with TCP_NODELAY answering a body of the same size:
// 1,000-byte range requests to the media server, authorised state reads
// from the control deck.
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_deck.hpp"
#include "framework/asset_scope.hpp"
#include "framework/media_server.hpp"
#include "platform/file_limit.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;

const char* const wrk = "/usr/bin/wrk";
constexpr int connections = 64;
constexpr std::size_t range_size = 1000;

struct Figure {
  double per_second = 0;
  std::string trouble;  // wrk's lines on errors and answers that were not 2xx/3xx
};

// What wrk reports after driving `url` with the given extra headers.
std::optional<Figure> drive(const std::string& url, const std::vector<std::string>& headers) {
  platform::SpawnOptions options;
  options.program = wrk;
  options.arguments = {"-t4", "-c" + std::to_string(connections), "-d4s", "--timeout", "5s"};
  for (const auto& header : headers) {
    options.arguments.push_back("-H");
    options.arguments.push_back(header);
  }
  options.arguments.push_back(url);
  options.output = platform::Stdio::pipe;
  options.error = platform::Stdio::inherit;
  auto child = platform::spawn(options);
  if (!child) {
    std::fprintf(stderr, "keepalive_bench: %s\n", child.error().c_str());
    return std::nullopt;
  }
  auto report = base::read_bounded(child->output().get(), 1 << 20);
  auto status = child->wait();
  if (!report || !status || !status->success()) {
    std::fprintf(stderr, "keepalive_bench: wrk failed on %s\n", url.c_str());
    return std::nullopt;
  }
  Figure figure;
  std::size_t at = 0;
  while (at < report->size()) {
    auto end = report->find('\n', at);
    std::string line = report->substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? report->size() : end + 1;
    auto text = line.substr(line.find_first_not_of(' ') == std::string::npos ? line.size() : line.find_first_not_of(' '));
    if (text.starts_with("Requests/sec:")) figure.per_second = std::atof(text.c_str() + 13);
    if (text.starts_with("Socket errors:") || text.starts_with("Non-2xx")) figure.trouble += " [" + text + "]";
  }
  return figure;
}

// A minimal cpp-httplib server on its own threads answering every GET with
// `size` bytes.
class Reference {
 public:
  explicit Reference(std::size_t size) : body_(size, 'r') {
    server_.set_tcp_nodelay(true);
    server_.Get("/", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(body_, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound means listening: connections wait for the accepting thread.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Reference() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string body_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

void print(const char* what, const Figure& server, const Figure& reference) {
  std::printf("%s: %.0f/s; reference (cpp-httplib, TCP_NODELAY, same body size): %.0f/s; ratio %.2f%s%s\n", what,
              server.per_second, reference.per_second,
              reference.per_second > 0 ? server.per_second / reference.per_second : 0.0, server.trouble.c_str(),
              reference.trouble.empty() ? "" : (" reference:" + reference.trouble).c_str());
}

}  // namespace

int main() {
  fs::path work = fs::temp_directory_path() / ("keepalive-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "media");
  ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  (void)platform::raise_open_file_limit();
  if (::access(wrk, X_OK) != 0) {
    std::fprintf(stderr, "keepalive_bench: %s is missing (scripts/bench installs it)\n", wrk);
    return 1;
  }
  int failures = 0;

  // The media server: the first 1,000 bytes of a recording, as a range.
  {
    std::string recording(1 << 20, 'm');
    std::ofstream(work / "media/clip.webm", std::ios::binary) << recording;
    auto scope = std::make_shared<framework::AssetScope>();
    (void)scope->allow_directory(work / "media");
    auto media = framework::MediaServer::start(scope);
    if (!media) {
      std::fprintf(stderr, "keepalive_bench: %s\n", media.error().c_str());
      return 1;
    }
    std::string url = (*media)->base() + framework::asset_url((work / "media/clip.webm").string())
                                             .substr(std::string("asset://localhost/").size());
    std::optional<Figure> reference;
    {
      Reference plain(range_size);
      reference = drive(plain.url(), {});
    }
    auto served = drive(url, {"Range: bytes=0-" + std::to_string(range_size - 1)});
    if (served && reference)
      print("media server, 1,000-byte ranges on 64 kept-alive connections", *served, *reference);
    else
      ++failures;
  }

  // The control deck: authorised state reads.
  {
    streamdeck::DeckState state;
    auto deck = bench::start_deck(state);
    if (!deck) return 1;
    httplib::Client probe("127.0.0.1", deck->port);
    auto sample = probe.Get("/v1/state", {{"Authorization", "Bearer " + deck->token}});
    if (!sample || sample->status != 200) {
      std::fprintf(stderr, "keepalive_bench: the deck's state read was not answered 200\n");
      return 1;
    }
    std::optional<Figure> reference;
    {
      Reference plain(sample->body.size());
      reference = drive(plain.url(), {});
    }
    auto served = drive("http://127.0.0.1:" + std::to_string(deck->port) + "/v1/state",
                        {"Authorization: Bearer " + deck->token});
    if (served && reference)
      print(("control deck, authorised state reads (" + std::to_string(sample->body.size()) +
             "-byte body) on 64 kept-alive connections")
                .c_str(),
            *served, *reference);
    else
      ++failures;
    streamdeck::shutdown(state);
    streamdeck::wait_for_servers();
  }
  fs::remove_all(work);
  return failures == 0 ? 0 : 1;
}
