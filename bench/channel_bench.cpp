// The command channel's cost through both transports (our web process
// extension and ipc://), beside the same transfers between two plain
// processes over a Unix socket, measured in the same run:
//   - round trip of a small command (page → host → page);
//   - 4 MiB chunks page → host (raw body in, small JSON answer out);
//   - 4 MiB chunks host → page (small JSON in, raw bytes out).
// A second line of reference is a bare WebKitGTK page whose custom-scheme
// handler does the least possible (one copy each way): the ceiling that
// WebKit's own scheme plumbing puts on any channel built on it.
#include <glib.h>
#include <libsoup/soup.h>
#include <sys/socket.h>
#include <webkit2/webkit2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "base/unique_fd.hpp"
#include "bench_page.hpp"
#include "framework/application.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// 4 MiB is 4,194,304 bytes. It is substituted into the page script as CHUNK, and body_limit allows
// one byte more for uploads.
constexpr std::size_t chunk = 4 * 1024 * 1024;
constexpr int round_trips = 2000;
// 64 chunks of 4,194,304 bytes come to about 268.4 MB each way, for the socket and for the page
// alike.
constexpr int chunks = 64;

// round_trip_ms is the mean per call. The two rates are in MB of 1e6 bytes per second.
struct Figures {
  double round_trip_ms = 0, upload_mb_s = 0, download_mb_s = 0;
};

// ---- the baseline: two processes, one socket ----

bool read_exact(int fd, char* data, std::size_t size) {
  // A stream socket may return fewer bytes than asked, so this loops until size is filled. It
  // returns false on end of file or on error.
  while (size > 0) {
    ssize_t n = read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Forks a child that answers one-byte opcodes ('p', 'u', 'd') over a socketpair, then times the
// three phases in the parent with the same counts and chunk size as the page script.
Figures baseline() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::exit(1);
  std::string buffer(chunk, 'x');
  pid_t child = fork();
  if (child == 0) {  // echoes: 1-byte ping, 4 MiB upload answered by 8 bytes, 1-byte ask answered by 4 MiB
    close(pair[0]);
    char op;
    // The loop ends when the parent closes its end and the read returns 0.
    while (read_exact(pair[1], &op, 1)) {
      if (op == 'p') {
        base::write_all(pair[1], "p", 1);
      } else if (op == 'u') {
        // The child uses its own forked copy of buffer, so the upload overwrites nothing in the
        // parent.
        read_exact(pair[1], buffer.data(), chunk);
        base::write_all(pair[1], "received", 8);
      } else if (op == 'd') {
        base::write_all(pair[1], buffer.data(), chunk);
      }
    }
    // _exit leaves the parent's inherited stdio buffers and exit handlers alone.
    _exit(0);
  }
  close(pair[1]);
  int fd = pair[0];
  Figures f;
  char reply[8];
  auto start = Clock::now();
  for (int i = 0; i < round_trips; ++i) {
    base::write_all(fd, "p", 1);
    read_exact(fd, reply, 1);
  }
  // For example, 2000 round trips in 0.1 s give 0.05 ms each.
  f.round_trip_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / round_trips;
  start = Clock::now();
  for (int i = 0; i < chunks; ++i) {
    base::write_all(fd, "u", 1);
    base::write_all(fd, buffer.data(), chunk);
    read_exact(fd, reply, 8);
  }
  // For example, 64 × 4.194304 MB ≈ 268.4 MB in 0.5 s gives about 537 MB/s.
  f.upload_mb_s = chunks * (chunk / 1e6) / std::chrono::duration<double>(Clock::now() - start).count();
  start = Clock::now();
  for (int i = 0; i < chunks; ++i) {
    base::write_all(fd, "d", 1);
    read_exact(fd, buffer.data(), chunk);
  }
  f.download_mb_s = chunks * (chunk / 1e6) / std::chrono::duration<double>(Clock::now() - start).count();
  // Closing here makes the child's read_exact fail, so its loop ends and waitpid can reap it.
  close(fd);
  waitpid(child, nullptr, 0);
  return f;
}

// ---- the channel: a real window, the page drives its own calls ----

class BenchAssets : public framework::AssetSource {
 public:
  // The script comes as a file of its own because the policy set in channel allows script only
  // from 'self', which blocks inline script. Setting benchReady tells channel that the page has
  // run it.
  std::optional<std::string> get(std::string_view key) const override {
    if (key == "/index.html")
      return "<!doctype html><title>bench</title><script src=\"/bench.js\"></script><body>bench</body>";
    if (key == "/bench.js") return "window.benchReady = true;";
    return std::nullopt;
  }
  std::vector<framework::DigestSource> digests_for(std::string_view) const override { return {}; }
};

// A template whose INVOKE, ROUND_TRIPS, CHUNKS and CHUNK page_script_text replaces. The 50 pings
// and the single upload and download before each timed loop stay off the clock. The page reports
// through window.benchResult, which holds either the figures or an error string.
constexpr const char* page_script = R"js(
(async () => {
  const invoke = INVOKE;
  for (let i = 0; i < 50; i++) await invoke('ping', {});  // warm up
  let start = performance.now();
  for (let i = 0; i < ROUND_TRIPS; i++) await invoke('ping', {});
  const roundTripMs = (performance.now() - start) / ROUND_TRIPS;

  const bytes = new Uint8Array(CHUNK);
  for (let i = 0; i < bytes.length; i += 4096) bytes[i] = i & 255;
  await invoke('upload', bytes, { headers: { 'x-offset': '0' } });
  start = performance.now();
  for (let i = 0; i < CHUNKS; i++) await invoke('upload', bytes, { headers: { 'x-offset': String(i * CHUNK) } });
  const uploadMBs = CHUNKS * CHUNK / 1e6 / ((performance.now() - start) / 1000);

  await invoke('download', {});
  start = performance.now();
  let total = 0;
  for (let i = 0; i < CHUNKS; i++) total += (await invoke('download', {})).byteLength;
  const downloadMBs = total / 1e6 / ((performance.now() - start) / 1000);
  window.benchResult = { roundTripMs, uploadMBs, downloadMBs };
})().catch(e => { window.benchResult = { error: String(e) }; });
)js";

// The 5 ms timeout source makes sure a blocking g_main_context_iteration wakes up, so done and the
// deadline are checked again even when nothing else happens. The result is done() as it stands at
// the end, so a late success still counts.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// Gives nothing on a 30 s timeout or a failed script. Text that does not parse yields a discarded
// JSON value instead of an exception.
std::optional<nlohmann::json> eval(framework::Window& window, const std::string& script) {
  std::optional<base::Result<std::string>> result;
  window.evaluate_script(script, [&](base::Result<std::string> r) { result = std::move(r); });
  if (!pump_until([&] { return result.has_value(); }, std::chrono::seconds(30)) || !*result) return std::nullopt;
  return nlohmann::json::parse(**result, nullptr, false);
}

// Each name is searched from the start again after every replacement, so every occurrence is
// replaced.
std::string page_script_text(const std::string& invoke = "window.__BREVIMARK__.invoke") {
  std::string script = page_script;
  auto replace = [&](const std::string& name, const std::string& value) {
    for (auto at = script.find(name); at != std::string::npos; at = script.find(name)) script.replace(at, name.size(), value);
  };
  replace("ROUND_TRIPS", std::to_string(round_trips));
  // CHUNKS must go before CHUNK, which is its prefix. In the other order, CHUNKS would become
  // "4194304S".
  replace("CHUNKS", std::to_string(chunks));
  replace("CHUNK", std::to_string(chunk));
  // INVOKE goes last so the other names are never searched for inside the inserted invoke text.
  replace("INVOKE", invoke);
  return script;
}

struct ChannelFigures {
  Figures extension, ipc;
  bool loaded = false;  // the extension's transport was there
};

std::optional<Figures> run_page(framework::Window& window, const std::string& script);

// Builds a real application on BenchAssets with the web process extension folder and a handler for
// the three page commands. It waits for the page, then runs the page script through the
// extension's invoke and afterwards through ipc_invoke in the same window.
std::optional<ChannelFigures> channel() {
  framework::AppConfig config;
  config.identifier = "com.brevimark.bench";
  // connect-src must list ipc: or the ipc_invoke fetches would be refused.
  config.content_security_policy = "default-src 'self'; script-src 'self'; connect-src 'self' ipc:";
  config.assets = std::make_shared<BenchAssets>();
  framework::WindowOptions main;
  main.label = "main";
  main.width = 400;
  main.height = 300;
  config.windows.push_back(main);
  config.web_extensions_folder = BREVIMARK_BUNDLE_DIR "/Resources/WebExtensions";

  // Built once and shared with the handler, so each download answers from the same 4 MiB string.
  auto download = std::make_shared<std::string>(chunk, 'd');
  framework::Builder builder(std::move(config));
  builder.invoke_handler([download](framework::Invocation call) {
    if (call.command == "ping") return call.responder.resolve(nullptr);
    if (call.command == "upload") {
      auto* raw = std::get_if<framework::RawBody>(&call.payload);
      // Answers with the number of bytes received, or 0 when the payload was not a raw body.
      return call.responder.resolve(raw ? raw->bytes.size() : 0);
    }
    if (call.command == "download") return call.responder.resolve_bytes(*download);  // one copy, as a handler makes
    // Any other command is refused as not found.
    call.responder.reject(framework::refusal::not_found(call.command));
  });
  // Only upload gets room for a full 4 MiB chunk, at one byte more than chunk. Every other command
  // keeps the default limit.
  builder.body_limit([](std::string_view key) -> std::size_t {
    return key == "upload" ? chunk + 1 : framework::default_body_limit;
  });
  auto app = builder.build();
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return std::nullopt;
  }
  (*app)->start([](framework::Application&, framework::RunEvent&) {});
  if (!pump_until([&] { return (*app)->window("main") != nullptr; }, std::chrono::seconds(30))) return std::nullopt;
  auto& window = *(*app)->window("main");
  if (!pump_until([&] {
        auto ready = eval(window, "window.benchReady === true");
        return ready && *ready == true;
      }, std::chrono::seconds(30)))
    return std::nullopt;
  ChannelFigures figures;
  auto loaded = eval(window, "!!window.__BREVIMARK_TRANSPORT__");
  figures.loaded = loaded && *loaded == true;
  auto extension = run_page(window, page_script_text());
  auto ipc = extension ? run_page(window, page_script_text(bench::ipc_invoke)) : std::nullopt;
  if (!extension || !ipc) return std::nullopt;
  figures.extension = *extension;
  figures.ipc = *ipc;
  return figures;
}

std::optional<Figures> run_page(framework::Window& window, const std::string& script) {
  // The script's last expression is a promise. The trailing 0 gives the evaluation a plain number
  // to return instead.
  eval(window, "window.benchResult = undefined; " + script + "; 0");
  // Ask for the result only a few times a second: script evaluations
  // share the page's thread with the calls being measured.
  std::optional<nlohmann::json> result;
  // asking keeps at most one poll in flight. last_ask spaces polls at least 250 ms after the
  // previous answer.
  bool asking = false;
  auto last_ask = Clock::now();
  if (!pump_until([&] {
        if (!asking && Clock::now() - last_ask > std::chrono::milliseconds(250)) {
          asking = true;
          window.evaluate_script("window.benchResult || null", [&](base::Result<std::string> r) {
            asking = false;
            last_ask = Clock::now();
            // "null" means the page has not finished. Any other text is taken as the result.
            if (r && *r != "null") result = nlohmann::json::parse(*r, nullptr, false);
          });
        }
        return result.has_value();
      }, std::chrono::seconds(300)))
    return std::nullopt;
  if (result->contains("error")) {
    std::fprintf(stderr, "the page failed: %s\n", (*result)["error"].dump().c_str());
    return std::nullopt;
  }
  // The three fields are converted from the page's JSON numbers to double.
  return Figures{(*result)["roundTripMs"], (*result)["uploadMBs"], (*result)["downloadMBs"]};
}


// ---- the reference: a bare custom-scheme handler in a plain web view ----

void bare_finish(WebKitURISchemeRequest* request, const char* type, std::string body) {
  // The body moves onto the heap and GBytes takes ownership through the free function, so the
  // bytes are not copied again here.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only this function's references once the request has been finished.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Measures the same page script in a plain WebKitGTK view. A fresh context serves the page and the
// calls through two custom schemes, and the polling works like run_page.
std::optional<Figures> bare_webkit(const std::string& script) {
  // The static lets the captureless scheme lambda, which becomes a C function pointer, reach the
  // download bytes, and builds them only once.
  static std::string download(chunk, 'd');
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "barepage", [](WebKitURISchemeRequest* request, gpointer) {
    bare_finish(request, "text/html", "<!doctype html><title>bare</title>");
  }, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "bareipc", [](WebKitURISchemeRequest* request, gpointer) {
    std::string body;
    if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
      // The request body is drained 256 KiB at a time.
      char buffer[256 * 1024];
      gssize n;
      while ((n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr)) > 0) body.append(buffer, n);
      g_object_unref(stream);
    }
    std::string path = webkit_uri_scheme_request_get_path(request);
    // Every non-download call answers with the body length as JSON. A ping with body "{}" gets 2,
    // and a 4 MiB upload gets 4194304.
    if (path == "/download") bare_finish(request, "application/octet-stream", download);
    else bare_finish(request, "application/json", std::to_string(body.size()));
  }, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"barepage", "bareipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  // The same page script, with a minimal invoke of its own.
  std::string invoke = "window.__BREVIMARK__ = { invoke: async (command, args) => {"
                       "  const raw = args instanceof Uint8Array;"
                       "  const r = await fetch('bareipc://localhost/' + command, { method: 'POST',"
                       "    headers: { 'Content-Type': raw ? 'application/octet-stream' : 'application/json' },"
                       "    body: raw ? args : JSON.stringify(args) });"
                       "  return command === 'download' ? r.arrayBuffer() : r.json(); } };";
  bool loaded = false;
  // The unary + turns the captureless lambda into a function pointer that G_CALLBACK can cast.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
  }), &loaded);
  webkit_web_view_load_uri(view, "barepage://localhost/");
  std::optional<nlohmann::json> result;
  if (pump_until([&] { return loaded; }, std::chrono::seconds(30))) {
    std::string all = invoke + script;
    // Fire-and-forget: the script runs in the background, and its outcome is read only through
    // window.benchResult.
    webkit_web_view_evaluate_javascript(view, all.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    bool asking = false;
    auto last_ask = Clock::now();
    // The C callback receives a single gpointer, so the three locals it updates are bundled here.
    struct Ask {
      bool* asking;
      Clock::time_point* last_ask;
      std::optional<nlohmann::json>* result;
    } ask{&asking, &last_ask, &result};
    pump_until([&] {
      if (!asking && Clock::now() - last_ask > std::chrono::milliseconds(250)) {
        asking = true;
        // The result is read with jsc_value_to_string, which would turn a bare object into
        // "[object Object]", so the script stringifies it first.
        webkit_web_view_evaluate_javascript(view, "JSON.stringify(window.benchResult || null)", -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* r, gpointer data) {
              auto* a = static_cast<Ask*>(data);
              *a->asking = false;
              *a->last_ask = Clock::now();
              if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), r, nullptr)) {
                gchar* text = jsc_value_to_string(value);
                if (std::string(text) != "null") *a->result = nlohmann::json::parse(text, nullptr, false);
                g_free(text);
                g_object_unref(value);
              }
            }, &ask);
      }
      return result.has_value();
    }, std::chrono::seconds(300));
    // Let a pending evaluation finish before `ask` goes away.
    pump_until([&] { return !asking; }, std::chrono::seconds(5));
  }
  gtk_widget_destroy(window);
  g_object_unref(context);
  // Gives nothing on a load timeout, a result timeout or a page error.
  if (!result || result->contains("error")) return std::nullopt;
  return Figures{(*result)["roundTripMs"], (*result)["uploadMBs"], (*result)["downloadMBs"]};
}

}  // namespace

// Each ratio is the channel over the reference. For the round trip, above 1 means slower; for the
// two rates, below 1 means slower.
void print_rows(const char* title, const Figures& measured, const Figures& reference, const char* reference_name) {
  std::printf("\n%-44s %12s %12s %8s\n", title, "channel", reference_name, "ratio");
  std::printf("%-44s %9.3f ms %9.3f ms %8.2f\n", "small command round trip (lower is better)", measured.round_trip_ms,
              reference.round_trip_ms, measured.round_trip_ms / reference.round_trip_ms);
  std::printf("%-44s %7.0f MB/s %7.0f MB/s %8.2f\n", "4 MiB chunks page -> host", measured.upload_mb_s,
              reference.upload_mb_s, measured.upload_mb_s / reference.upload_mb_s);
  std::printf("%-44s %7.0f MB/s %7.0f MB/s %8.2f\n", "4 MiB chunks host -> page", measured.download_mb_s,
              reference.download_mb_s, measured.download_mb_s / reference.download_mb_s);
}

int main() {
  Figures base = baseline();  // before GTK: fork() in a plain process
  auto measured = channel();
  if (!measured) {
    std::fprintf(stderr, "channel benchmark failed\n");
    return 1;
  }
  // The bare page defines its own window.__BREVIMARK__.invoke, so the default invoke text works
  // there too.
  auto bare = bare_webkit(page_script_text());
  if (!measured->loaded) std::printf("warning: the extension was not loaded; its rows are ipc://\n");
  print_rows("extension transport against a Unix socket", measured->extension, base, "socket");
  print_rows("ipc:// against a Unix socket", measured->ipc, base, "socket");
  print_rows("extension transport against ipc://", measured->extension, measured->ipc, "ipc://");
  std::printf("(socket: the same transfers between two processes over a Unix socket; %d round trips, %d chunks)\n",
              round_trips, chunks);
  if (bare) print_rows("ipc:// against a bare WebKitGTK scheme handler", measured->ipc, *bare, "bare");
  else std::printf("the bare WebKitGTK reference could not be measured\n");
  // _Exit skips stdio flushing, so the output is flushed first.
  std::fflush(stdout);
  std::_Exit(0);  // the application and its web processes end with the process
}
