// The web process side of the bulk transport: adds a frozen
// __BREVIMARK_TRANSPORT__ to the main frame of interface pages and carries
// calls to the host as user messages, bodies and byte answers as memfds.
// Loaded by WebKit into every web process of the application.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* message_name = "brevimark-invoke";
constexpr std::size_t inline_text_limit = 64 * 1024;

WebKitWebExtension* extension = nullptr;
std::string interface_origin;

bool on_interface(const char* uri) {
  if (!uri || interface_origin.empty()) return false;
  std::string text(uri);
  return text.rfind(interface_origin + "/", 0) == 0;
}

// Body files: plain memfds. The host reads a body once into memory of its
// own before anything looks at it, so the file needs no seal and one whose
// call has been answered (the host is done reading it) is rewritten for the
// next body of the same size: filling fresh memory costs several times more
// than rewriting pages already there. Each stays mapped while we keep it:
// copying into its pages in place costs a third of pwrite's path through
// the file system, and unmapping after each body would cost more still.
struct BodyFile {
  int fd = -1;
  char* map = nullptr;
  std::size_t size = 0;
};
constexpr std::size_t idle_bodies_limit = 4;
constexpr std::size_t idle_bytes_limit = 32 * 1024 * 1024;
std::vector<BodyFile> idle_bodies;

void drop_body(BodyFile& body) {
  if (body.map) ::munmap(body.map, body.size);
  if (body.fd >= 0) ::close(body.fd);
  body = {};
}

// A body file holding `data`; fd -1 on failure. The caller owns it and
// hands it back with `recycle_body` once the host has answered.
BodyFile body_file(const char* data, std::size_t size) {
  BodyFile body;
  for (auto it = idle_bodies.begin(); it != idle_bodies.end(); ++it) {
    if (it->size != size) continue;
    body = *it;
    idle_bodies.erase(it);
    break;
  }
  if (body.fd < 0) {
    body.fd = ::memfd_create("brevimark-body", MFD_CLOEXEC);
    body.size = size;
    if (body.fd < 0) return {};
    if (size > 0) {
      void* map = MAP_FAILED;
      if (::ftruncate(body.fd, static_cast<off_t>(size)) == 0)
        map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, body.fd, 0);
      if (map == MAP_FAILED) {
        drop_body(body);
        return {};
      }
      body.map = static_cast<char*>(map);
    }
  }
  if (size > 0) std::memcpy(body.map, data, size);
  return body;
}

// The newest is kept, the oldest go first: sizes sent lately are the
// ones likely to come again.
void recycle_body(BodyFile body) {
  if (body.size > idle_bytes_limit) return drop_body(body);
  idle_bodies.push_back(body);
  std::size_t idle_bytes = 0;
  for (const auto& idle : idle_bodies) idle_bytes += idle.size;
  while (idle_bodies.size() > idle_bodies_limit || idle_bytes > idle_bytes_limit) {
    idle_bytes -= idle_bodies.front().size;
    drop_body(idle_bodies.front());
    idle_bodies.erase(idle_bodies.begin());
  }
}

bool read_all(int fd, char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct PendingCall {
  guint64 page_id;
  JSCValue* done;  // the page's callback
  BodyFile body;    // ours again once the host has answered
};

void call_done(JSCValue* done, int status, const char* type, JSCValue* value) {
  JSCValue* result = jsc_value_function_call(done, G_TYPE_INT, status, G_TYPE_STRING, type, JSC_TYPE_VALUE, value,
                                             G_TYPE_NONE);
  if (result) g_object_unref(result);
}

void fail_call(JSCValue* done, const char* text) {
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(done), text);
  call_done(done, 0, "", value);
  g_object_unref(value);
}

// True while the callback's document is still the page's main document:
// answers for a page that moved on are dropped.
bool still_current(const PendingCall& call) {
  WebKitWebPage* page = extension ? webkit_web_extension_get_page(extension, call.page_id) : nullptr;
  if (!page || !on_interface(webkit_web_page_get_uri(page))) return false;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  JSCContext* current =
      frame ? webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default()) : nullptr;
  bool same = current && current == jsc_value_get_context(call.done);
  if (current) g_object_unref(current);
  return same;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  int fd = -1;
  if (reply) {
    if (GUnixFDList* list = webkit_user_message_get_fd_list(reply); list && g_unix_fd_list_get_length(list) > 0)
      fd = g_unix_fd_list_get(list, 0, nullptr);
  }
  if (still_current(*call)) {
    if (!reply) {
      fail_call(call->done, error ? error->message : "no answer");
    } else {
      GVariant* parameters = webkit_user_message_get_parameters(reply);
      gint32 status = 0;
      const char* type = "";
      const char* text = "";
      gboolean has_fd = FALSE;
      if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(issb)"))) {
        g_variant_get(parameters, "(i&s&sb)", &status, &type, &text, &has_fd);
        JSCContext* context = jsc_value_get_context(call->done);
        if (has_fd) {
          struct stat info{};
          if (fd < 0 || ::fstat(fd, &info) != 0) {
            fail_call(call->done, "the answer could not be read");
          } else {
            auto size = static_cast<gsize>(info.st_size);
            // A typed array of JavaScriptCore's own, filled once: foreign
            // memory may not back an ArrayBuffer.
            JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
            gsize length = 0;
            auto* bytes = static_cast<char*>(jsc_value_typed_array_get_data(array, &length));
            if (size == 0 || read_all(fd, bytes, size)) call_done(call->done, status, type, array);
            else fail_call(call->done, "the answer could not be read");
            g_object_unref(array);
          }
        } else {
          JSCValue* value = jsc_value_new_string(context, text);
          call_done(call->done, status, type, value);
          g_object_unref(value);
        }
      } else {
        fail_call(call->done, "malformed answer");
      }
    }
  }
  if (fd >= 0) ::close(fd);
  // Only an answer proves the host is done with the body; without one
  // (the page went away) the host may still be reading it.
  if (call->body.fd >= 0) {
    if (reply) recycle_body(call->body);
    else drop_body(call->body);
  }
  if (error) g_error_free(error);
  if (reply) g_object_unref(reply);
  g_object_unref(call->done);
  delete call;
}

// send(command, headersJson, body, done): body is a string or bytes; done
// is called once with (status, contentType, text or Uint8Array); status 0:
// the call could not be made.
void transport_send(JSCValue* command, JSCValue* headers, JSCValue* body, JSCValue* done, gpointer data) {
  auto page_id = static_cast<guint64>(GPOINTER_TO_SIZE(data));
  JSCContext* context = jsc_value_get_context(done);
  if (!jsc_value_is_function(done)) {
    jsc_context_throw(context, "send needs a callback");
    return;
  }
  WebKitWebPage* page = extension ? webkit_web_extension_get_page(extension, page_id) : nullptr;
  if (!page || !on_interface(webkit_web_page_get_uri(page))) {
    fail_call(done, "the page is not on the interface");
    return;
  }
  char* command_text = jsc_value_to_string(command);
  char* headers_text = jsc_value_to_string(headers);
  std::string text;
  BodyFile file;
  bool has_fd = false;
  if (jsc_value_is_string(body)) {
    char* s = jsc_value_to_string(body);
    std::size_t size = std::strlen(s);
    // A large text goes as bytes too; the host reads both alike.
    if (size > inline_text_limit) {
      file = body_file(s, size);
      has_fd = file.fd >= 0;
    } else {
      text = s;
    }
    g_free(s);
    if (size > inline_text_limit && file.fd < 0) {
      g_free(command_text);
      g_free(headers_text);
      fail_call(done, "the body could not be handed over");
      return;
    }
  } else if (jsc_value_is_array_buffer(body) || jsc_value_is_typed_array(body)) {
    gsize size = 0;
    const char* bytes = nullptr;
    if (jsc_value_is_array_buffer(body)) {
      bytes = static_cast<const char*>(jsc_value_array_buffer_get_data(body, &size));
    } else {
      gsize length = 0;
      bytes = static_cast<const char*>(jsc_value_typed_array_get_data(body, &length));
      size = jsc_value_typed_array_get_size(body);
    }
    file = body_file(bytes, size);
    if (file.fd < 0) {
      g_free(command_text);
      g_free(headers_text);
      fail_call(done, "the body could not be handed over");
      return;
    }
    has_fd = true;
  }
  GUnixFDList* list = nullptr;
  if (has_fd) {
    list = g_unix_fd_list_new();
    g_unix_fd_list_append(list, file.fd, nullptr);  // the list sends its own copy
  }
  GVariant* parameters = g_variant_new("(ssssb)", interface_origin.c_str(), command_text, headers_text, text.c_str(),
                                       has_fd ? TRUE : FALSE);
  g_free(command_text);
  g_free(headers_text);
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(message_name, parameters, list);
  if (list) g_object_unref(list);
  auto* call = new PendingCall{page_id, JSC_VALUE(g_object_ref(done)), file};
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, call);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  // Runs on every navigation, and a view can move to another web process:
  // the frame is judged each time.
  if (!webkit_frame_is_main_frame(frame) || !on_interface(webkit_frame_get_uri(frame))) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!context) return;
  JSCValue* send = jsc_value_new_function(context, "send", G_CALLBACK(transport_send),
                                          GSIZE_TO_POINTER(static_cast<gsize>(webkit_web_page_get_id(page))),
                                          nullptr, G_TYPE_NONE, 4, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE,
                                          JSC_TYPE_VALUE);
  // Nothing of the page has run yet: Object is the page's own.
  JSCValue* install = jsc_context_evaluate(
      context,
      "(function (send) { Object.defineProperty(window, '__BREVIMARK_TRANSPORT__', { value: Object.freeze({ send }),"
      " writable: false, configurable: false, enumerable: false }); })",
      -1);
  if (install && jsc_value_is_function(install)) {
    JSCValue* result = jsc_value_function_call(install, JSC_TYPE_VALUE, send, G_TYPE_NONE);
    if (result) g_object_unref(result);
  }
  if (install) g_object_unref(install);
  g_object_unref(send);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* ext,
                                                                              const GVariant* data) {
  extension = ext;
  auto* value = const_cast<GVariant*>(data);
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) interface_origin = g_variant_get_string(value, nullptr);
  if (interface_origin.empty()) return;  // no origin: no transport anywhere
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
