#include "framework/media_server.hpp"

#include <unistd.h>

#include <httplib.h>

#include <array>
#include <cerrno>
#include <thread>

#include "base/digest.hpp"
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

}  // namespace

struct MediaServer::Impl {
  const AssetScope& scope;
  std::string token;
  httplib::Server server;
  std::thread thread;

  Impl(const AssetScope& s, std::string t) : scope(s), token(std::move(t)) {}

  void serve(const httplib::Request& request, httplib::Response& response) {
    // The path arrives decoded: "/<token>//home/user/clip.webm".
    std::string_view path = request.path;
    if (!path.starts_with('/') || path.size() < token.size() + 2 ||
        !same_token(path.substr(1, token.size()), token) || path[token.size() + 1] != '/') {
      response.status = 404;
      return;
    }
    std::string file(path.substr(token.size() + 2));
    auto opened = open_in_scope(scope, file);
    if (!opened) {
      response.status = opened.error() == AssetError::missing ? 404 : 403;
      return;
    }
    auto fd = std::make_shared<base::UniqueFd>(std::move(opened->fd));
    response.set_header("Accept-Ranges", "bytes");
    response.set_header("Cache-Control", "no-store");
    response.set_content_provider(
        static_cast<std::size_t>(opened->size), std::string(mime_type_for(opened->path.string())),
        [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::array<char, 256 * 1024> buffer;
          std::size_t count = std::min(length, buffer.size());
          ssize_t n;
          do {
            n = pread(fd->get(), buffer.data(), count, static_cast<off_t>(offset));
          } while (n < 0 && errno == EINTR);
          if (n <= 0) return false;  // the file shrank or failed: end the answer
          return sink.write(buffer.data(), static_cast<std::size_t>(n));
        });
  }
};

base::Result<std::unique_ptr<MediaServer>> MediaServer::start(const AssetScope& scope) {
  std::array<unsigned char, 16> secret{};
  if (auto random = platform::fill_random(secret.data(), secret.size()); !random)
    return std::unexpected(random.error());
  auto impl = std::make_unique<Impl>(scope, base::to_hex(secret));
  Impl* self = impl.get();
  auto handler = [self](const httplib::Request& request, httplib::Response& response) {
    self->serve(request, response);
  };
  impl->server.Get(".*", handler);
  impl->server.new_task_queue = [] { return new httplib::ThreadPool(4); };
  impl->server.set_keep_alive_max_count(1000);
  int port = impl->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return base::fail("The media server could not listen on 127.0.0.1.");
  impl->thread = std::thread([self] { self->server.listen_after_bind(); });
  std::unique_ptr<MediaServer> server(new MediaServer(std::move(impl)));
  server->origin_ = "http://127.0.0.1:" + std::to_string(port);
  server->base_ = server->origin_ + "/" + server->impl_->token + "/";
  return server;
}

MediaServer::MediaServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MediaServer::~MediaServer() {
  // stop() only reaches a server that is listening already.
  for (int i = 0; i < 5000 && !impl_->server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace framework
