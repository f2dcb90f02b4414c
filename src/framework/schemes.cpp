// The three schemes of the web context: the interface origin
// (brevimark://localhost/), the command channel (ipc://localhost/<command>)
// and local files in the asset scope (asset://localhost/<path>).
#include <libsoup/soup.h>

#include <atomic>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/thread_pool.hpp"
#include "base/url.hpp"
#include "framework/byte_range.hpp"
#include "framework/gtk_internal.hpp"
#include "framework/mime.hpp"
#include "framework/page_server.hpp"
#include "framework/ui_thread.hpp"
#include "framework/wire.hpp"

namespace framework {
namespace {

using AnswerHeaders = std::vector<std::pair<std::string, std::string>>;
using WeakApp = std::weak_ptr<Application::Impl>;

// Collects the request's HTTP headers into a map keyed by lower-cased name, so lookups such as
// "origin" ignore the sender's case; without a header object the map is empty.
std::map<std::string, std::string> request_headers(WebKitURISchemeRequest* request) {
  std::map<std::string, std::string> headers;
  SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request);
  if (!soup) return headers;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, soup);
  const char *name = nullptr, *value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    // A repeated header is joined onto the first value with ", ": two Accept lines "a" and "b"
    // read as "a, b".
    auto [it, fresh] = headers.emplace(base::to_ascii_lower(name), value);
    if (!fresh) it->second += std::string(", ") + value;
  }
  return headers;
}

// Answers with `stream` (taken) of `length` bytes.
void finish_stream(WebKitURISchemeRequest* request, int status, std::string_view content_type, GInputStream* stream,
                   gint64 length, const AnswerHeaders& extra) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  std::string type(content_type);
  // The content type is set on the response and also as a Content-Type header in the header set
  // built below.
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  for (const auto& [name, value] : extra) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Both unrefs come only after finish_with_response, so the response and the caller's stream
  // reference last until the request has them.
  g_object_unref(response);
  g_object_unref(stream);
}

// Answers with `body`, handed to WebKit without a copy.
void finish_bytes(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string body,
                  const AnswerHeaders& extra) {
  // The string moves to the heap and GBytes adopts it; the free function deletes it when the last
  // reference drops, so the bytes point into the string's own buffer.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  gint64 length = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The memory stream holds its own reference to the bytes, so dropping this one does not free the
  // body.
  g_bytes_unref(bytes);
  finish_stream(request, status, content_type, stream, length, extra);
}

// A reference to a request that may be let go from any thread: the last
// unref happens on the UI thread.
struct RequestRef {
  WebKitURISchemeRequest* request;
  // The extra reference taken here keeps the request alive while work on other threads still holds
  // this object.
  explicit RequestRef(WebKitURISchemeRequest* r) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  RequestRef(const RequestRef&) = delete;
  RequestRef& operator=(const RequestRef&) = delete;
  ~RequestRef() {
    // Off the UI thread the unref is posted rather than run, so the reference is always released
    // on the UI thread.
    if (ui::is_ui_thread()) g_object_unref(request);
    else ui::post([r = request] { g_object_unref(r); });
  }
};

// ---- the interface origin ----

base::ThreadPool& interface_pool() {
  static auto* pool = new base::ThreadPool(2, 4);  // never destroyed, like the shared pools
  return *pool;
}

void serve_interface(WebKitURISchemeRequest* request, gpointer data) {
  // `data` is the WeakApp registered with the scheme; a closed application answers 404 below.
  auto app = static_cast<WeakApp*>(data)->lock();
  auto url = base::parse_url(webkit_uri_scheme_request_get_uri(request));
  // Only the host localhost with no port and no user name or password is served; any other
  // address, or no asset source, answers 404.
  if (!app || !app->config.assets || !url || url->host != "localhost" || url->port || !url->username.empty() ||
      !url->password.empty()) {
    finish_bytes(request, 404, "text/plain", "Not found", {});
    return;
  }
  // Decompressing a large file is work off the UI thread, on a pool of its
  // own: busy command workers never hold up the interface's files.
  auto ref = std::make_shared<RequestRef>(request);
  // The job captures the asset source, policy and path by value and shares the RequestRef, so it
  // needs neither the application nor the raw request pointer.
  interface_pool().post([ref, assets = app->config.assets, policy = app->served_policy,
                                    path = url->path] {
    std::optional<ServedPage> page;
    bool failed = false;
    // An exception from serve_page becomes a 500 answer instead of leaving the pool thread.
    try {
      page = serve_page(*assets, path, policy, [](std::string_view missed, std::string_view next) {
        g_debug("interface origin: %.*s not found, trying %.*s", static_cast<int>(missed.size()), missed.data(),
                static_cast<int>(next.size()), next.data());
      });
    } catch (const std::exception& e) {
      g_warning("interface origin: serving %s failed: %s", path.c_str(), e.what());
      failed = true;
    }
    // The answer is always sent from the UI thread, whatever happened on the pool thread.
    ui::post([ref, page = std::move(page), failed]() mutable {
      if (!page) {
        // No page and no exception means the path was not found (404); an exception means 500.
        finish_bytes(ref->request, failed ? 500 : 404, "text/plain", failed ? "Internal error" : "Not found", {});
        return;
      }
      AnswerHeaders extra;
      if (page->policy) extra.emplace_back("Content-Security-Policy", *page->policy);
      finish_bytes(ref->request, 200, page->content_type, std::move(page->bytes), extra);
    });
  });
}

// ---- the command channel ----

// Answers name only the interface origin: no other page may read them.
AnswerHeaders channel_headers(const std::string& origin) {
  // no-store keeps command answers out of any cache.
  AnswerHeaders headers{{"Cache-Control", "no-store"}};
  // Any other origin gets no Access-Control-Allow-Origin, so the browser keeps that page from
  // reading the answer.
  if (origin == interface_origin) headers.emplace_back("Access-Control-Allow-Origin", origin);
  return headers;
}

// Finishes a command call once: a second finish() is ignored, so only the first of a refusal and a
// reply is sent.
class RequestFinisher final : public CallFinisher {
 public:
  RequestFinisher(WebKitURISchemeRequest* request, std::string origin)
      : ref_(std::make_shared<RequestRef>(request)), origin_(std::move(origin)) {}

  void finish(Response response) override {
    // exchange returns the old flag, so exactly one caller, on any thread, sees false and goes on.
    if (done_.exchange(true)) return;
    // The response is encoded on the finishing thread; only finish_bytes moves to the UI thread.
    auto wire = wire::inline_bytes(wire::encode_response(std::move(response)));
    auto answer = [ref = ref_, origin = origin_, status = wire.status, type = wire.content_type,
                   body = std::move(wire.body)]() mutable {
      finish_bytes(ref->request, status, type, std::move(body), channel_headers(origin));
    };
    // On the UI thread the answer goes out at once, elsewhere it is posted; the lambda holds ref_,
    // so the request outlives the post.
    if (ui::is_ui_thread()) answer();
    else ui::post(std::move(answer));
  }

 private:
  std::shared_ptr<RequestRef> ref_;
  std::string origin_;
  std::atomic<bool> done_{false};
};

// Reads the body to its end, but never more than `limit` bytes: a larger
// body is refused as soon as it shows. Runs off the UI thread.
base::Result<std::string> read_body(GInputStream* stream, std::string_view command, std::size_t limit) {
  std::string body;
  // A request without a body stream reads as an empty body.
  if (!stream) return body;
  std::size_t used = 0;
  GError* error = nullptr;
  bool too_large = false;
  for (;;) {
    // The buffer grows only once the reads have filled it; a full buffer already over the limit
    // ends the read as too large.
    if (used == body.size()) {
      if (body.size() > limit) {
        too_large = true;
        break;
      }
      // The first allocation is 256 KiB and each later one doubles the size, each capped by the
      // room below.
      std::size_t grow = body.empty() ? 256 * 1024 : body.size();
      // Room for the rest of the limit and one byte more, which shows a
      // body over it (without wrapping for a limit near SIZE_MAX).
      std::size_t room = limit - used;
      // With a limit of 1,000,000 the sizes go 262,144, then 524,288, then room is 1,000,000 -
      // 524,288 + 1 = 475,713, giving 1,000,001; filling that byte makes used exceed the limit.
      if (room < SIZE_MAX) room += 1;
      grow = std::min(grow, room);
      // resize_and_overwrite grows the string without zero-filling; the reads overwrite the new
      // bytes and the unused tail is cut at the end.
      body.resize_and_overwrite(body.size() + grow, [](char*, std::size_t n) { return n; });
    }
    // Reads at most the free space after `used`; 0 marks the end of the stream and a negative
    // value an error left in `error`.
    gssize n = g_input_stream_read(stream, body.data() + used, body.size() - used, nullptr, &error);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
    if (used > limit) {
      too_large = true;
      break;
    }
  }
  // A read error is checked before the size and reported with GLib's message.
  if (error) {
    std::string message = error->message;
    g_error_free(error);
    return base::fail("the request body could not be read: " + message);
  }
  if (too_large) return base::fail(body_too_large(command, limit));
  body.resize(used);
  return body;
}

// A missing Content-Length, or one parse_offset does not accept, reads as no length, so
// serve_command skips its early size check.
std::optional<std::uint64_t> content_length(const std::map<std::string, std::string>& headers) {
  auto length = framework::header(headers, "content-length");
  return length ? parse_offset(*length) : std::nullopt;
}

// Answers preflights, checks address, method, caller and declared size on the UI thread, then
// reads and decodes the body on a worker before dispatching.
void serve_command(WebKitURISchemeRequest* request, gpointer data) {
  auto headers = request_headers(request);
  std::string origin = framework::header(headers, "origin").value_or("");
  // A request that reports no method is treated as GET, which the POST check below refuses.
  std::string method = webkit_uri_scheme_request_get_http_method(request)
                           ? webkit_uri_scheme_request_get_http_method(request)
                           : "GET";
  auto app = static_cast<WeakApp*>(data)->lock();
  // Preflights get 204 before any other check and without a finisher; only the interface origin is
  // told that POST and any header are allowed.
  if (method == "OPTIONS") {
    AnswerHeaders extra = channel_headers(origin);
    if (origin == interface_origin) {
      extra.emplace_back("Access-Control-Allow-Methods", "POST");
      extra.emplace_back("Access-Control-Allow-Headers", "*");
    }
    finish_bytes(request, 204, "text/plain", "", extra);
    return;
  }
  // Every later answer goes through this finisher, so the call is answered at most once.
  auto finisher = std::make_shared<RequestFinisher>(request, origin);
  auto reject = [&](std::string text) { finisher->finish(Rejection{Json(std::move(text))}); };
  auto command = wire::command_from_url(webkit_uri_scheme_request_get_uri(request));
  // Checks run cheapest first: a closed application, an address naming no command, then any method
  // but POST.
  if (!app) return reject("the application is shutting down");
  if (!command) return reject(refusal::not_found(webkit_uri_scheme_request_get_path(request)));
  if (method != "POST") return reject("command " + *command + " must be sent with POST");

  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  // The caller is the view's window label and committed URL with the Origin header; from_interface
  // decides on these before the body is touched.
  Caller caller{window_label_of(view), committed_url_of(view), origin};
  // Nothing of a call that may not be made is read.
  if (!from_interface(caller)) return reject(refusal::not_allowed(*command));

  // The limit depends on the command; a declared length above it is refused unread, and read_body
  // catches a missing or false one.
  std::size_t limit = app->channel.body_limit(*command);
  if (auto length = content_length(headers); length && *length > limit)
    return reject(body_too_large(*command, limit));

  // The body is read, and JSON parsed, on a worker; the call is dispatched
  // back on the UI thread.
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  // The worker holds the application only weakly, so a queued read does not keep it alive.
  base::ThreadPool::workers().post([weak = std::weak_ptr<Application::Impl>(app), stream, limit,
                                    caller = std::move(caller), command = std::move(*command),
                                    headers = std::move(headers), finisher]() mutable {
    auto body = read_body(stream, command, limit);
    // The body stream is released on the UI thread once the worker has finished reading it.
    if (stream) ui::post([stream] { g_object_unref(stream); });
    // A read failure travels on as the body's error and is reported through the finisher by
    // decode_and_dispatch.
    decode_and_dispatch(weak, std::move(caller), std::move(command), std::move(body), std::move(headers),
                        std::move(finisher));
  });
}

// ---- local files in the asset scope ----

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto app = static_cast<WeakApp*>(data)->lock();
  auto headers = request_headers(request);
  // These headers go on every answer, errors included, so the page can read range and length
  // headers across origins.
  AnswerHeaders extra{{"Accept-Ranges", "bytes"}, {"Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges"}};
  if (framework::header(headers, "origin") == interface_origin)
    extra.emplace_back("Access-Control-Allow-Origin", std::string(interface_origin));
  auto path = asset_path_from_url(webkit_uri_scheme_request_get_uri(request));
  // A closed application or an address that names no path answers 400.
  if (!app || !path) return finish_bytes(request, 400, "text/plain", "Bad asset address", extra);
  // open_in_scope's errors map to 404 for a missing file, 403 for a forbidden one and 503
  // otherwise.
  auto opened = open_in_scope(*app->scope, *path);
  if (!opened) {
    switch (opened.error()) {
      case AssetError::missing: return finish_bytes(request, 404, "text/plain", "Not found", extra);
      case AssetError::forbidden: return finish_bytes(request, 403, "text/plain", "Forbidden", extra);
      case AssetError::unavailable: break;
    }
    // Not a missing file: the page may try again.
    return finish_bytes(request, 503, "text/plain", "Service unavailable", extra);
  }
  // The MIME type is chosen from the path open_in_scope returns.
  std::string content_type(mime_type_for(opened->path.string()));
  auto range_header = framework::header(headers, "range"), if_range = framework::header(headers, "if-range");
  // parse_range gets Range, If-Range and the file size; an Unsatisfiable result answers 416, a
  // ByteRange answers 206, and any other result serves the whole file.
  auto range = parse_range(range_header ? std::optional<std::string_view>(*range_header) : std::nullopt,
                           if_range ? std::optional<std::string_view>(*if_range) : std::nullopt, opened->size);
  if (std::holds_alternative<Unsatisfiable>(range)) {
    extra.emplace_back("Content-Range", "bytes */" + std::to_string(opened->size));
    return finish_bytes(request, 416, "text/plain", "", extra);
  }
  // Without a range the whole file is sent as 200; a ByteRange switches to 206 and sends length()
  // bytes from first.
  std::uint64_t first = 0, length = opened->size;
  int status = 200;
  if (auto* part = std::get_if<ByteRange>(&range)) {
    first = part->first;
    length = part->length();
    status = 206;
    extra.emplace_back("Content-Range", content_range(*part, opened->size));
  }
  extra.emplace_back("Content-Length", std::to_string(length));
  // release() hands the descriptor to the stream, which reads only `length` bytes starting at
  // `first`.
  GInputStream* stream = bounded_file_stream_new(opened->fd.release(), first, length);
  finish_stream(request, status, content_type, stream, static_cast<gint64>(length), extra);
}

}  // namespace

// Decodes the body on the calling thread, then dispatches on the UI thread; a failed read becomes
// a failed payload carrying the same error.
void decode_and_dispatch(std::weak_ptr<Application::Impl> weak, Caller caller, std::string command,
                         base::Result<BodyBytes> body, std::map<std::string, std::string> headers,
                         std::shared_ptr<CallFinisher> finisher) {
  base::Result<Payload> payload = body ? wire::decode_payload(command, headers, std::move(*body))
                                       : base::Result<Payload>(std::unexpected(body.error()));
  ui::post([weak = std::move(weak), caller = std::move(caller), command = std::move(command),
            payload = std::move(payload), headers = std::move(headers), finisher = std::move(finisher)]() mutable {
    auto app = weak.lock();
    // The application may close while the job is queued; the call is then refused instead of
    // dispatched.
    if (!app) return finisher->finish(Rejection{Json("the application is shutting down")});
    app->channel.dispatch(std::move(caller), std::move(command), std::move(payload), finisher, std::move(headers));
  });
}

void register_schemes(Application::Impl& app) {
  // Each scheme gets its own heap WeakApp, deleted by `drop` when WebKit lets that registration
  // go, so the handlers never keep the application alive.
  auto weak = [&app] { return new WeakApp(app.weak_from_this()); };
  auto drop = [](gpointer data) { delete static_cast<WeakApp*>(data); };
  webkit_web_context_register_uri_scheme(app.context, std::string(interface_scheme).c_str(), serve_interface, weak(),
                                         drop);
  webkit_web_context_register_uri_scheme(app.context, std::string(command_scheme).c_str(), serve_command, weak(),
                                         drop);
  webkit_web_context_register_uri_scheme(app.context, std::string(asset_scheme).c_str(), serve_asset, weak(), drop);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.context);
  // All three schemes are registered as secure and CORS-enabled, so pages on them count as secure
  // contexts and requests between them follow CORS rules.
  for (std::string_view scheme : {interface_scheme, command_scheme, asset_scheme}) {
    std::string name(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
}

}  // namespace framework
