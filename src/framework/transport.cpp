// The command channel's second transport: user messages from our web
// process extension, bodies as memfds read once into memory of ours, byte
// answers as sealed memfds. Calls go through the same dispatch as ipc://
// with the same caller proof, grant check and body limits; every message
// gets one reply, sent on the UI thread.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "base/ascii.hpp"
#include "base/guarded.hpp"
#include "base/json_strict.hpp"
#include "base/thread_pool.hpp"
#include "base/unique_fd.hpp"
#include "framework/gtk_internal.hpp"
#include "framework/ui_thread.hpp"
#include "framework/wire.hpp"
#include "platform/helpers.hpp"

namespace framework {
namespace {

constexpr const char* message_name = "brevimark-invoke";
constexpr const char* extension_file = "libbrevimark-web-extension.so";

// A message held until its reply; the last unref happens on the UI thread.
struct MessageRef {
  WebKitUserMessage* message;
  explicit MessageRef(WebKitUserMessage* m) : message(WEBKIT_USER_MESSAGE(g_object_ref(m))) {}
  MessageRef(const MessageRef&) = delete;
  MessageRef& operator=(const MessageRef&) = delete;
  ~MessageRef() {
    if (ui::is_ui_thread()) g_object_unref(message);
    else ui::post([m = message] { g_object_unref(m); });
  }
};

// The answer as it travels: JSON and rejections as text, bytes in a sealed
// memfd. Made where the call finished, so a copy into a memfd never runs
// on the UI thread.
wire::WireResponse prepared(Response response) {
  auto wire = wire::encode_response(std::move(response));
  if (wire.content_type != wire::bytes_type || wire.file) return wire;
  auto copied = bytes_in_file(wire.body);
  if (!copied) return {wire::rejected_status, wire::json_type,
                       wire::json_text(Json("the answer could not be handed to the page")), {}};
  wire.body.clear();
  wire.file = std::move(copied->file);
  return wire;
}

WebKitUserMessage* reply_for(const wire::WireResponse& wire) {
  std::string type(wire.content_type);
  if (!wire.file)
    return webkit_user_message_new(message_name,
                                   g_variant_new("(issb)", wire.status, type.c_str(), wire.body.c_str(), FALSE));
  GUnixFDList* list = g_unix_fd_list_new();
  g_unix_fd_list_append(list, wire.file.get(), nullptr);  // the list holds its own copy
  WebKitUserMessage* reply = webkit_user_message_new_with_fd_list(
      message_name, g_variant_new("(issb)", wire.status, type.c_str(), "", TRUE), list);
  g_object_unref(list);
  return reply;
}

class MessageFinisher final : public CallFinisher {
 public:
  explicit MessageFinisher(WebKitUserMessage* message) : ref_(std::make_shared<MessageRef>(message)) {}

  void finish(Response response) override {
    if (done_.exchange(true)) return;
    // Shared: the answer may hold a descriptor, and posted tasks are copyable.
    auto answer = [ref = ref_, wire = std::make_shared<wire::WireResponse>(prepared(std::move(response)))] {
      // Sent whether or not the page is still there: WebKit drops a reply
      // for a page that is gone, and the memfd goes with the message.
      webkit_user_message_send_reply(ref->message, reply_for(*wire));
    };
    if (ui::is_ui_thread()) answer();
    else ui::post(std::move(answer));
  }

 private:
  std::shared_ptr<MessageRef> ref_;
  std::atomic<bool> done_{false};
};

}  // namespace

namespace {

// Body buffers: memory of ours a body is read into. One whose body is done
// is kept for the next body that fits: filling pages already there costs a
// fraction of fresh ones.
struct BodyBuffer {
  char* data = nullptr;
  std::size_t capacity = 0;
};
constexpr std::size_t idle_buffers_limit = 4;
constexpr std::size_t idle_buffer_bytes_limit = 32 * 1024 * 1024;

// Never destroyed: buffers come back to it until the process ends.
base::Guarded<std::vector<BodyBuffer>>& idle_buffers() {
  static auto* idle = new base::Guarded<std::vector<BodyBuffer>>();
  return *idle;
}

// The largest buffers within the limits are kept: a large one serves any
// smaller body, and small ones kept first must not shut out the large.
void give_back(BodyBuffer buffer) {
  std::vector<BodyBuffer> dropped{buffer};
  if (auto idle = idle_buffers().lock(); idle && buffer.capacity <= idle_buffer_bytes_limit) {
    auto& kept = **idle;
    dropped.clear();
    kept.push_back(buffer);
    std::sort(kept.begin(), kept.end(), [](const BodyBuffer& a, const BodyBuffer& b) { return a.capacity > b.capacity; });
    std::size_t bytes = 0;
    for (const auto& one : kept) bytes += one.capacity;
    while (kept.size() > idle_buffers_limit || bytes > idle_buffer_bytes_limit) {
      bytes -= kept.back().capacity;
      dropped.push_back(kept.back());
      kept.pop_back();
    }
  }
  for (auto& one : dropped) delete[] one.data;  // outside the lock
}

// At least `size` bytes, given back when the last owner lets go.
std::shared_ptr<char> body_buffer(std::size_t size) {
  BodyBuffer buffer;
  if (auto idle = idle_buffers().lock()) {
    auto& list = **idle;
    auto best = list.end();
    for (auto it = list.begin(); it != list.end(); ++it)
      if (it->capacity >= size && (best == list.end() || it->capacity < best->capacity)) best = it;
    if (best != list.end()) {
      buffer = *best;
      list.erase(best);
    }
  }
  if (!buffer.data) buffer = {new char[size], size};
  return std::shared_ptr<char>(buffer.data, [buffer](char*) { give_back(buffer); });
}

// A large body is read in pieces by several threads at once: one thread
// alone copies well below the memory's speed. The caller takes pieces too
// and never waits for one that has not started, so a pool that is all
// busy cannot hold it up; a helper that comes too late finds nothing left
// and touches nothing.
bool read_in_pieces(int fd, char* into, std::size_t size) {
  constexpr std::size_t smallest_piece = 1024 * 1024, most_pieces = 4;
  std::size_t pieces = std::clamp<std::size_t>(size / smallest_piece, 1, most_pieces);
  if (pieces == 1) return base::pread_exact_into(fd, into, size, 0, "short").has_value();
  struct Shared {
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable all_done;
    std::size_t done = 0;
    bool failed = false;
  };
  auto shared = std::make_shared<Shared>();
  // Whole pages each, and the last takes what is left, however the size
  // divides: rounding up alone covers less when the share is already whole
  // pages and the size leaves a remainder.
  std::size_t piece = (size / pieces + 4095) / 4096 * 4096;
  auto take = [shared, fd, into, size, piece, pieces] {
    for (std::size_t i; (i = shared->next.fetch_add(1)) < pieces;) {
      std::size_t at = std::min(i * piece, size);
      std::size_t length = i + 1 == pieces ? size - at : std::min(piece, size - at);
      bool read = base::pread_exact_into(fd, into + at, length, at, "short").has_value();
      std::lock_guard lock(shared->mutex);
      shared->failed = shared->failed || !read;
      if (++shared->done == pieces) shared->all_done.notify_all();
    }
  };
  base::ThreadPool::workers().post_all(std::vector<std::function<void()>>(pieces - 1, take));
  take();
  std::unique_lock lock(shared->mutex);
  shared->all_done.wait(lock, [&] { return shared->done == pieces; });
  return !shared->failed;
}

}  // namespace

// The body is read once into a buffer of ours and only that copy goes on:
// the web process may keep a writable mapping of its file, or resize it,
// and nothing it does after the hand-over reaches what a handler checks.
// No seal is asked for; a file that reads short is refused.
base::Result<BodyBytes> read_transport_body(int fd, std::string_view command, std::size_t limit) {
  struct stat info{};
  if (::fstat(fd, &info) != 0) return base::fail("the request body could not be read");
  auto size = static_cast<std::size_t>(info.st_size);
  if (size > limit) return base::fail(body_too_large(command, limit));
  if (!S_ISREG(info.st_mode)) return base::fail("the request body could not be read");
  if (size == 0) return BodyBytes();
  auto buffer = body_buffer(size);
  if (!read_in_pieces(fd, buffer.get(), size)) return base::fail("the request body could not be read");
  return BodyBytes(std::shared_ptr<const char>(std::move(buffer)), size);
}

namespace {

// Request headers are a few short lines; more is not headers.
constexpr std::size_t header_text_limit = 64 * 1024;
// The extension sends texts up to this size inline; parsing one is quick
// enough for the UI thread. Longer ones are decoded on a worker.
constexpr std::size_t inline_decode_limit = 64 * 1024;

std::map<std::string, std::string> headers_from(const char* text) {
  std::map<std::string, std::string> headers;
  std::string_view view = text ? text : "";
  if (view.size() > header_text_limit || !base::json_depth_within(view)) return headers;
  auto parsed = nlohmann::json::parse(view, nullptr, false);
  if (!parsed.is_object()) return headers;
  for (auto& [name, value] : parsed.items()) {
    if (!value.is_string()) continue;
    headers[base::to_ascii_lower(name)] = value.get<std::string>();
  }
  return headers;
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  const char* name = webkit_user_message_get_name(message);
  if (!name || std::string_view(name) != message_name) return FALSE;
  auto finisher = std::make_shared<MessageFinisher>(message);
  auto reject = [&](std::string text) { finisher->finish(Rejection{Json(std::move(text))}); };

  // Descriptors are taken at once so every path closes them.
  std::vector<int> fds;
  if (GUnixFDList* list = webkit_user_message_get_fd_list(message)) {
    gint count = 0;
    gint* stolen = g_unix_fd_list_steal_fds(list, &count);
    for (gint i = 0; i < count; ++i) fds.push_back(stolen[i]);
    g_free(stolen);
  }
  auto close_fds = [&fds] {
    for (int fd : fds) ::close(fd);
    fds.clear();
  };

  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssssb)"))) {
    close_fds();
    reject("malformed call");
    return TRUE;
  }
  const char *origin = nullptr, *command = nullptr, *headers_text = nullptr, *text = nullptr;
  gboolean has_fd = FALSE;
  g_variant_get(parameters, "(&s&s&s&sb)", &origin, &command, &headers_text, &text, &has_fd);

  auto app = static_cast<Application::Impl*>(data)->shared_from_this();
  Caller caller{window_label_of(view), committed_url_of(view), origin};
  // Nothing of a call that may not be made is read.
  if (!from_interface(caller) || command[0] == '\0') {
    close_fds();
    reject(refusal::not_allowed(command));
    return TRUE;
  }
  if (has_fd && fds.size() != 1) {
    close_fds();
    reject("malformed call");
    return TRUE;
  }
  std::size_t limit = app->channel.body_limit(command);
  auto headers = headers_from(headers_text);
  headers["origin"] = origin;  // the page may not name its own
  std::optional<int> fd;
  if (has_fd) fd = fds.front();
  else close_fds();
  std::string inline_body = text;
  if (!fd && inline_body.size() > limit) {
    reject(body_too_large(command, limit));
    return TRUE;
  }
  // A short inline text is decoded here, with no trip through a worker.
  if (!fd && inline_body.size() <= inline_decode_limit) {
    decode_and_dispatch(app, std::move(caller), std::string(command), BodyBytes(std::move(inline_body)),
                        std::move(headers), std::move(finisher));
    return TRUE;
  }

  base::ThreadPool::workers().post([weak = std::weak_ptr<Application::Impl>(app), fd, limit,
                                    inline_body = std::move(inline_body), caller = std::move(caller),
                                    command = std::string(command), headers = std::move(headers),
                                    finisher]() mutable {
    base::Result<BodyBytes> body = BodyBytes(std::move(inline_body));
    if (fd) {
      body = read_transport_body(*fd, command, limit);
      ::close(*fd);
    }
    decode_and_dispatch(weak, std::move(caller), std::move(command), std::move(body), std::move(headers),
                        std::move(finisher));
  });
  return TRUE;
}

void on_initialize_extensions(WebKitWebContext* context, gpointer data) {
  auto* folder = static_cast<std::string*>(data);
  webkit_web_context_set_web_extensions_directory(context, folder->c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new_string(std::string(interface_origin).c_str()));
}

}  // namespace

std::string default_web_extensions_folder() {
  auto exe = platform::executable_path();
  if (!exe) return {};
  return (exe->parent_path() / ".." / "Resources" / "WebExtensions").lexically_normal().string();
}

void register_transport(Application::Impl& app) {
  std::string folder = app.config.web_extensions_folder.empty() ? default_web_extensions_folder()
                                                                : app.config.web_extensions_folder;
  std::error_code error;
  if (folder.empty() || !std::filesystem::is_regular_file(std::filesystem::path(folder) / extension_file, error)) {
    g_debug("no web process extension in %s: calls use ipc:// only", folder.c_str());
    return;
  }
  g_signal_connect_data(app.context, "initialize-web-extensions", G_CALLBACK(on_initialize_extensions),
                        new std::string(folder),
                        [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags{});
}

void attach_transport(Application::Impl& app, WebKitWebView* view) {
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), &app);
}

}  // namespace framework
