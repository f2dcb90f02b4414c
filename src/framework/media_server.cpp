#include "framework/media_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <thread>
#include <variant>

#include "base/digest.hpp"
#include "framework/byte_range.hpp"
#include "framework/http_head.hpp"
#include "framework/fed_server.hpp"
#include "framework/mime.hpp"
#include "platform/helpers.hpp"

namespace framework {
namespace {

bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// A media element keeps its connection between ranges and may pause
// reading for a while, so the keep-alive and the write timeout are longer
// than the control deck's; a waiting connection still costs no thread.
LoopbackLimits media_limits() {
  LoopbackLimits limits;
  limits.keep_alive = std::chrono::seconds(5);
  limits.keep_alive_requests = 1000;
  limits.write_timeout = std::chrono::seconds(5);
  limits.workers = 4;
  // Opening a recording, learning its size and reading it may hang on a
  // share that stops answering: each connection waits on its own thread.
  limits.handler_reads_files = true;
  return limits;
}

// The file part of the answer being made on this thread.
thread_local std::optional<FilePart>* answer_file = nullptr;

class MediaHttp final : public FedServer {
 public:
  MediaHttp(std::shared_ptr<const AssetScope> scope, std::string token)
      : FedServer(media_limits()), scope_(std::move(scope)), token_(std::move(token)) {
    Get(".*", [this](const httplib::Request& request, httplib::Response& response) { serve(request, response); });
    set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) { response.status = 500; });
  }

  RawAnswer answer_with_file(const RawRequest& request) {
    std::optional<FilePart> file;
    answer_file = &file;
    auto answer = this->answer(request);
    answer_file = nullptr;
    answer.file = std::move(file);
    return answer;
  }

 private:
  void serve(const httplib::Request& request, httplib::Response& response) {
    // The path arrives decoded: "/<token>//home/user/clip.webm".
    std::string_view path = request.path;
    if (!path.starts_with('/') || path.size() < token_.size() + 2 || !same_token(path.substr(1, token_.size()), token_) ||
        path[token_.size() + 1] != '/') {
      response.status = 404;
      return;
    }
    auto opened = open_in_scope(*scope_, std::string(path.substr(token_.size() + 2)));
    if (!opened) {
      switch (opened.error()) {
        case AssetError::missing: response.status = 404; break;
        case AssetError::forbidden: response.status = 403; break;
        case AssetError::unavailable: response.status = 503; break;  // a later try may find it
      }
      return;
    }
    auto size = static_cast<std::uint64_t>(opened->size);
    response.set_header("Accept-Ranges", "bytes");
    response.set_header("Cache-Control", "no-store");
    // The library is not shown Range: the head as received has it. Two
    // Range lines are no range.
    auto headers = RequestHeaders::parse(received_head());
    auto range = parse_range(headers.count("range") == 1 ? headers.first("range") : std::nullopt,
                             headers.first("if-range"), size);
    if (std::holds_alternative<Unsatisfiable>(range)) {
      response.status = 416;
      response.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    FilePart part{std::make_shared<base::UniqueFd>(std::move(opened->fd)), 0, size};
    if (auto* piece = std::get_if<ByteRange>(&range)) {
      response.status = 206;
      response.set_header("Content-Range", content_range(*piece, size));
      part.offset = piece->first;
      part.length = piece->length();
    } else {
      response.status = 200;
    }
    // The body is sent from the file after these headers, never read whole.
    response.set_header("Content-Type", std::string(mime_type_for(opened->path.string())));
    response.set_header("Content-Length", std::to_string(part.length));
    if (request.method != "HEAD" && part.length > 0) *answer_file = std::move(part);
  }

  std::shared_ptr<const AssetScope> scope_;
  std::string token_;
};

}  // namespace

struct MediaServer::Impl {
  // Shared with the threads for files, which may outlive the server.
  std::shared_ptr<MediaHttp> http;
  base::UniqueFd stop;  // closing it ends the server
  std::thread thread;
};

base::Result<std::unique_ptr<MediaServer>> MediaServer::start(std::shared_ptr<const AssetScope> scope) {
  std::array<unsigned char, 16> secret{};
  if (auto random = platform::fill_random(secret.data(), secret.size()); !random)
    return std::unexpected(random.error());
  auto token = base::to_hex(secret);
  auto listener = listen_on_loopback();
  if (!listener) return base::fail("The media server could not listen on 127.0.0.1: " + listener.error());
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) return base::fail(base::last_os_error());
  base::UniqueFd stop_rx(stop[0]);
  auto impl = std::make_unique<Impl>();
  impl->http = std::make_shared<MediaHttp>(std::move(scope), token);
  impl->stop = base::UniqueFd(stop[1]);
  impl->thread = std::thread([http = impl->http, listener = std::move(listener->fd), stop_rx = std::move(stop_rx)]() mutable {
    (void)serve(std::move(listener), stop_rx.get(),
                [http](const RawRequest& request) { return http->answer_with_file(request); }, media_limits());
  });
  std::unique_ptr<MediaServer> server(new MediaServer(std::move(impl)));
  server->origin_ = "http://127.0.0.1:" + std::to_string(listener->port);
  server->base_ = server->origin_ + "/" + token + "/";
  return server;
}

MediaServer::MediaServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MediaServer::~MediaServer() {
  impl_->stop.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace framework
