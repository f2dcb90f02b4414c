// The framework's built-in groups and the platform plug-ins on a real
// window under Xvfb, behind the program's own grant table: the audience
// window's road, the real GTK file chooser and the scope across a restart,
// the dialog plug-in's options, every granted key, and the alert.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/context/app_permissions.hpp"
#include "app/context/command_grants.hpp"
#include "app/context/configuration.hpp"
#include "base/thread_pool.hpp"
#include "framework/path_commands.hpp"
#include "framework/platform_plugins.hpp"
#include "framework/ui_thread.hpp"
#include "support/gui_harness.hpp"
#include "support/scripted_dialogs.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace framework;
using nlohmann::json;
using test_support::await_js;
using test_support::eval;
using test_support::pump_until;
using test_support::wait_loaded;

// The script sets window.appReady, and AppRun waits for that flag, so commands are invoked only
// after the page's own script has run.
constexpr const char* page = R"html(<!doctype html><html><head><meta charset="utf-8"><title>plugins</title>
<script src="/assets/app.js"></script></head><body><p>plug-in test</p></body></html>)html";

// Resolves the program's permission catalogue into a grant table once, on first use, and shares it
// across every AppRun and test; a resolve error throws, failing whichever test first asked for the
// table.
const app_context::CommandGrantTable& grants() {
  static const auto table = [] {
    auto resolved = app_context::resolve_command_grants(app_context::build_permission_catalogue());
    if (!resolved) throw std::runtime_error(resolved.error());
    return *resolved;
  }();
  return table;
}

// One run of the application: window `main` on a small page, the platform
// plug-ins on `data`, and the program's own grants.
struct AppRun {
  std::unique_ptr<Application> app;

  // Builds an application on a two-file asset table, with the platform plug-ins keeping their
  // files under data and a grant check that hands every command to check_command_access, turning
  // its error into the refusal the page receives. A build error throws; otherwise the constructor
  // returns once window main exists and its page has run app.js.
  AppRun(const fs::path& data, std::shared_ptr<Dialogs> dialogs) {
    auto assets = std::make_shared<test_support::MemoryAssets>();
    assets->files = {{"/index.html", page}, {"/assets/app.js", "window.appReady = true;"}};
    AppConfig config = test_support::test_config(assets);

    Builder builder(std::move(config));
    register_platform_plugins(builder, data, app_context::updater_settings(), std::move(dialogs));
    builder.grant_check([](const Caller& caller, std::string_view key) -> base::Status {
      auto match = app_context::check_command_access(grants(), key, caller);
      if (!match) return std::unexpected(match.error());
      return {};
    });
    auto built = builder.build();
    if (!built) throw std::runtime_error(built.error());
    app = std::move(*built);
    // The run handler ignores every event; the tests turn the UI loop themselves through
    // pump_until.
    app->start([](Application&, RunEvent&) {});
    EXPECT_TRUE(pump_until([&] { return app->window("main") != nullptr; }));
    EXPECT_TRUE(wait_loaded(main(), "document.readyState === 'complete' && window.appReady"));
  }
  // Drops the application, then posts a task and pumps until it has run, so the UI loop turns at
  // least once after the application is gone and before the test goes on or the next run starts.
  ~AppRun() {
    app.reset();
    bool turned = false;
    framework::ui::post([&] { turned = true; });
    pump_until([&] { return turned; });
  }
  Window& main() { return *app->window("main"); }
  // Invokes one command from the given window's page and returns what await_js reports, an object
  // holding "ok" or "err"; the command name is JSON-encoded so a quote in it cannot break the
  // script.
  json call(Window& from, const std::string& command, const json& args = json::object()) {
    return await_js(from, "return await __BREVIMARK__.invoke(" + json(command).dump() + ", " + args.dump() + ");");
  }
};

// Returns the first visible top-level window of the given GTK type, or null. g_list_free releases
// only the list from gtk_window_list_toplevels; the windows in it stay as they are.
GtkWidget* visible_toplevel(GType type) {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item && !found; item = item->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, type) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
      found = GTK_WIDGET(item->data);
  g_list_free(toplevels);
  return found;
}

// One page script listens for the four window events, creates the hidden, undecorated audience
// window, tries to create it a second time, puts it fullscreen on the first monitor, shows it and
// hands focus back to main, returning every answer in one object. The created promise is set up
// before the create call so the event cannot be missed, and it rejects after 15 seconds instead of
// hanging.
TEST(PlatformPluginsGui, ThePageOfMainDrivesTheAudienceWindowAndHearsItsEvents) {
  test_support::TempDir dir;
  AppRun run(dir / "data", make_gtk_dialogs());
  auto started = await_js(run.main(), R"js(
      window.seen = [];
      for (const name of ['created', 'focused', 'close-requested', 'destroyed'])
        await __BREVIMARK_EVENTS__.listen('brevimark://window-' + name, e => window.seen.push(name + ':' + e.payload.label));
      const invoke = __BREVIMARK__.invoke;
      const before = await invoke('plugin:window|get_all_windows');
      const missing = await invoke('plugin:window|is_visible', {label: 'presentation'}).catch(e => 'refused: ' + e);
      const created = new Promise((ok, fail) => {
        const timer = setTimeout(() => fail('no window-created event'), 15000);
        __BREVIMARK_EVENTS__.listen('brevimark://window-created', e => {
          if (e.payload.label === 'presentation') { clearTimeout(timer); ok(); }
        });
      });
      const options = {label: 'presentation', url: 'index.html?output=1', title: 'Brevimark Presentation Output',
                       visible: false, dragDropEnabled: false, decorations: false, width: 960, height: 540};
      await invoke('plugin:webview|create_webview_window', {options});
      await created;
      const twice = await invoke('plugin:webview|create_webview_window', {options}).catch(e => e);
      const monitors = await invoke('plugin:window|available_monitors');
      const hidden = await invoke('plugin:window|is_visible', {label: 'presentation'});
      await invoke('plugin:window|set_fullscreen_on_monitor', {label: 'presentation', value: monitors[0]});
      await invoke('plugin:window|show', {label: 'presentation'});
      await invoke('plugin:window|set_focus', {label: 'main'});
      return {before, missing, twice, monitors, hidden,
              after: await invoke('plugin:window|get_all_windows'),
              primary: await invoke('plugin:window|primary_monitor'),
              current: await invoke('plugin:window|current_monitor'),
              size: await invoke('plugin:window|inner_size'),
              scale: await invoke('plugin:window|scale_factor'),
              title: await invoke('plugin:window|title', {label: 'presentation'}),
              decorated: await invoke('plugin:window|is_decorated', {label: 'presentation'})};)js");
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const json& s = started["ok"];
  // Before the create call only main exists, and a query naming the absent label is refused with a
  // message that names it.
  EXPECT_EQ(s["before"], json({"main"}));
  EXPECT_EQ(s["missing"], "refused: There is no window labelled \"presentation\".");
  EXPECT_NE(s["twice"].get<std::string>().find("\"presentation\" already exists"), std::string::npos) << s["twice"];
  ASSERT_GE(s["monitors"].size(), 1u);
  // These values describe the single 1920 by 1080 screen the tests run on. Calls with no label act
  // on the calling window, so size is main's 640 by 480, not the audience's 960 by 540.
  EXPECT_EQ(s["monitors"][0]["size"], json({{"width", 1920}, {"height", 1080}}));
  EXPECT_EQ(s["monitors"][0]["position"], json({{"x", 0}, {"y", 0}}));
  EXPECT_EQ(s["monitors"][0]["scaleFactor"], 1);
  EXPECT_EQ(s["primary"]["size"], s["monitors"][0]["size"]);
  EXPECT_FALSE(s["current"].is_null());
  EXPECT_EQ(s["hidden"], false);
  EXPECT_EQ(s["after"], json({"main", "presentation"}));
  EXPECT_EQ(s["size"], json({{"width", 640}, {"height", 480}}));
  EXPECT_EQ(s["scale"], 1);
  EXPECT_EQ(s["title"], "Brevimark Presentation Output");
  EXPECT_EQ(s["decorated"], false);

  // Showing and going fullscreen reach the native window after the commands return, so the test
  // pumps until both hold.
  Window* audience = run.app->window("presentation");
  ASSERT_NE(audience, nullptr);
  EXPECT_TRUE(pump_until([&] { return audience->is_visible() && audience->is_fullscreen(); }));
  // Other tests' windows share the display and may take the focus at any
  // moment, so the page asks again until one request holds.
  bool focused = false;
  for (int attempt = 0; attempt < 20 && !focused; ++attempt) {
    if (attempt) eval(run.main(), "__BREVIMARK__.invoke('plugin:window|set_focus', {label: 'main'}); 0");
    focused = pump_until([&] { return run.main().is_focused(); }, std::chrono::seconds(1));
  }
  EXPECT_TRUE(focused);
  EXPECT_EQ(run.call(run.main(), "plugin:window|is_fullscreen", {{"label", "presentation"}}), json({{"ok", true}}));

  // The audience page has the grants of its own window.
  ASSERT_TRUE(wait_loaded(*audience, "document.readyState === 'complete' && window.appReady"));
  EXPECT_EQ(eval(*audience, "location.search"), json("?output=1"));
  EXPECT_EQ(run.call(*audience, "plugin:window|is_minimized"), json({{"ok", false}}));
  EXPECT_EQ(run.call(*audience, "plugin:window|maximize")["err"], refusal::not_allowed("plugin:window|maximize"));
  EXPECT_EQ(run.call(*audience, "plugin:fs|read_file", {{"path", "/etc/hostname"}})["err"],
            refusal::not_allowed("plugin:fs|read_file"));
  EXPECT_EQ(run.call(*audience, "plugin:dialog|open")["err"], refusal::not_allowed("plugin:dialog|open"));

  // Close it (close-requested, then destroyed), make it again and destroy it.
  EXPECT_TRUE(run.call(run.main(), "plugin:window|close", {{"label", "presentation"}}).contains("ok"));
  EXPECT_TRUE(pump_until([&] { return run.app->window("presentation") == nullptr; }));
  auto again = await_js(run.main(), R"js(
      await __BREVIMARK__.invoke('plugin:webview|create_webview_window',
                                 {options: {label: 'presentation', url: 'index.html?output=1', visible: false}});
      await __BREVIMARK__.invoke('plugin:window|destroy', {label: 'presentation'});)js");
  EXPECT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_TRUE(pump_until([&] { return run.app->window("presentation") == nullptr; }));
  json seen;
  // Waits until at least six events arrived and the last is the second destroy. Focus events come
  // in any number and order, so they are left out of the sequence compared below and only checked
  // for main.
  EXPECT_TRUE(pump_until([&] {
    seen = eval(run.main(), "window.seen").value_or(json());
    return seen.is_array() && seen.size() >= 6 && seen.back() == "destroyed:presentation";
  })) << seen.dump();
  std::vector<std::string> audience_events;
  bool main_focused = false;
  for (const auto& event : seen) {
    std::string text = event;
    if (text.ends_with(":presentation") && !text.starts_with("focused")) audience_events.push_back(text);
    if (text == "focused:main") main_focused = true;
  }
  EXPECT_EQ(audience_events, (std::vector<std::string>{"created:presentation", "close-requested:presentation",
                                                       "destroyed:presentation", "created:presentation",
                                                       "destroyed:presentation"}));
  EXPECT_TRUE(main_focused) << seen.dump();

  // Moving and resizing a window reach the page with physical values.
  auto moved = await_js(run.main(), R"js(
      const got = (name, want) => new Promise(ok => __BREVIMARK_EVENTS__.listen('brevimark://window-' + name, e => {
        if (e.payload.label === 'main' && want(e.payload)) ok(e.payload);
      }));
      const resized = got('resized', p => p.width === 700);
      const moved = got('moved', p => p.x === 40);
      await __BREVIMARK__.invoke('plugin:window|set_size', {value: {type: 'Logical', width: 700, height: 500}});
      await __BREVIMARK__.invoke('plugin:window|set_position', {value: {Physical: {x: 40, y: 30}}});
      return [await resized, await moved, await __BREVIMARK__.invoke('plugin:window|outer_position')];)js");
  EXPECT_EQ(moved, json::parse(R"({"ok": [{"label": "main", "width": 700, "height": 500},
                                          {"label": "main", "x": 40, "y": 30}, {"x": 40, "y": 30}]})"));
}

// Drives the real GTK chooser: the open is started from the page, the chooser is found among the
// top-level windows, its title, modality and owner are checked, a file name is set and the dialog
// is accepted. The pick must then allow reading that one file and not its neighbour, and the grant
// must hold in a second run on the same data folder.
TEST(PlatformPluginsGui, AFilePickedInTheRealChooserIsReadableAndStaysSoAfterARestart) {
  test_support::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "documents");
  test_support::write_file(root / "documents/picked.txt", "picked contents");
  test_support::write_file(root / "documents/neighbour.txt", "not picked");
  const fs::path data = root / "data";
  const json picked = (root / "documents/picked.txt").string();
  const json neighbour = (root / "documents/neighbour.txt").string();
  auto read_text = [](AppRun& run, const json& path) {
    return await_js(run.main(), "const bytes = await __BREVIMARK__.invoke('plugin:fs|read_file', {path: " +
                                    path.dump() + "}); return new TextDecoder().decode(bytes);");
  };
  {
    AppRun run(data, make_gtk_dialogs());
    // Before any pick the scope holds nothing, so the read fails.
    EXPECT_TRUE(read_text(run, picked).contains("err"));  // nothing picked yet
    // The invoke is not awaited, since the chooser stays open until the test answers it; the
    // outcome is stored in window.pick and polled afterwards.
    ASSERT_TRUE(eval(run.main(), "window.pick = null; __BREVIMARK__.invoke('plugin:dialog|open', {options: "
                                 "{title: 'Choose a document', filters: [{name: 'Text', extensions: ['txt']}]}})"
                                 ".then(v => { window.pick = {ok: v}; }, e => { window.pick = {err: e}; }); 0"));
    GtkWidget* chooser = nullptr;
    ASSERT_TRUE(pump_until([&] { return (chooser = visible_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Choose a document");
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(chooser)));
    GtkWindow* owner = gtk_window_get_transient_for(GTK_WINDOW(chooser));
    ASSERT_NE(owner, nullptr);
    EXPECT_STREQ(gtk_window_get_title(owner), "Brevimark test");
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), picked.get<std::string>().c_str());
    // The chooser applies the new name after the call returns, so the test reads it back before
    // accepting.
    ASSERT_TRUE(pump_until([&] {
      gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
      bool there = name && picked == name;
      g_free(name);
      return there;
    }));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    json answer;
    ASSERT_TRUE(pump_until([&] {
      answer = eval(run.main(), "window.pick").value_or(json());
      return !answer.is_null();
    }));
    EXPECT_EQ(answer, json({{"ok", picked}}));

    EXPECT_EQ(read_text(run, picked), json({{"ok", "picked contents"}}));
    auto refused = read_text(run, neighbour);
    ASSERT_TRUE(refused.contains("err")) << refused.dump();
    EXPECT_NE(refused["err"].get<std::string>().find("is not allowed"), std::string::npos) << refused.dump();
    EXPECT_TRUE(run.app->state<FsScope>().allows(picked.get<std::string>()));
  }
  // The scope's saved copy is outside the scope.
  ASSERT_TRUE(fs::exists(data / scope_file_name));
  {
    AppRun run(data, make_gtk_dialogs());
    EXPECT_EQ(read_text(run, picked), json({{"ok", "picked contents"}}));
    EXPECT_TRUE(read_text(run, neighbour).contains("err"));
    EXPECT_TRUE(read_text(run, (data / scope_file_name).string()).contains("err"));
  }
}

// ScriptedDialogs stands in for the GTK panels: pick and answer_open or answer_save set the next
// answer, and opened and saved record each request, so the test checks both what the plug-in
// passed on and what the scope grants afterwards.
TEST(PlatformPluginsGui, TheDialogPluginPassesItsOptionsAndGrantsWhatWasPicked) {
  test_support::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "folder/inner");
  test_support::write_file(root / "folder/inner/deep.txt", "deep");
  auto dialogs = std::make_shared<test_support::ScriptedDialogs>();
  AppRun run(root / "data", dialogs);
  EXPECT_EQ(&run.app->state<Dialogs>(), dialogs.get());

  dialogs->pick({root / "folder"});
  auto folder = run.call(run.main(), "plugin:dialog|open",
                         {{"options", {{"title", "Pick a folder"}, {"directory", true}, {"defaultPath", "/tmp"},
                                       {"canCreateDirectories", false}}}});
  EXPECT_EQ(folder, json({{"ok", (root / "folder").string()}}));
  auto listing = run.call(run.main(), "plugin:fs|read_dir", {{"path", (root / "folder/inner").string()}});
  EXPECT_EQ(listing, json::parse(R"({"ok": [{"name": "deep.txt", "isDirectory": false, "isFile": true, "isSymlink": false}]})"));
  EXPECT_EQ(run.call(run.main(), "plugin:fs|mkdir", {{"path", (root / "folder/made").string()}}), json({{"ok", nullptr}}));
  EXPECT_TRUE(fs::is_directory(root / "folder/made"));
  EXPECT_EQ(run.call(run.main(), "plugin:fs|exists", {{"path", "file://" + (root / "folder/inner/deep.txt").string()}}),
            json({{"ok", true}}));
  auto info = run.call(run.main(), "plugin:fs|stat", {{"path", (root / "folder/inner/deep.txt").string()}});
  EXPECT_EQ(info["ok"]["size"], 4);
  EXPECT_EQ(info["ok"]["isFile"], true);

  dialogs->pick({root / "a.pdf", root / "b.PDF"});
  auto files = run.call(run.main(), "plugin:dialog|open",
                        {{"options", {{"multiple", true}, {"filters", {{{"name", "PDF"}, {"extensions", {"pdf"}}}}}}}});
  EXPECT_EQ(files, json({{"ok", {(root / "a.pdf").string(), (root / "b.PDF").string()}}}));
  // A cancelled open gives null, a panel failure passes its message through, and a filters value
  // that is not a list is refused before any panel opens.
  dialogs->answer_open(std::nullopt);
  EXPECT_EQ(run.call(run.main(), "plugin:dialog|open"), json({{"ok", nullptr}}));
  dialogs->answer_open(base::fail("the panel broke"));
  EXPECT_EQ(run.call(run.main(), "plugin:dialog|open")["err"], "the panel broke");
  EXPECT_EQ(run.call(run.main(), "plugin:dialog|open", {{"options", {{"filters", "pdf"}}}})["err"],
            refusal::invalid_argument("plugin:dialog|open", "options.filters",
                                      "expected a list of {name, extensions: [strings]}"));

  dialogs->answer_save(std::optional(root / "new report.pdf"));
  EXPECT_EQ(run.call(run.main(), "plugin:dialog|save", {{"options", {{"defaultPath", "report.pdf"}}}}),
            json({{"ok", (root / "new report.pdf").string()}}));

  auto opened = dialogs->opened();
  ASSERT_EQ(opened.size(), 4u);  // the malformed call never reached the panel
  EXPECT_EQ(opened[0].title, "Pick a folder");
  EXPECT_TRUE(opened[0].directory);
  EXPECT_FALSE(opened[0].can_create_directories);
  EXPECT_EQ(opened[0].default_path, fs::path("/tmp"));
  EXPECT_EQ(opened[0].parent, "main");
  EXPECT_TRUE(opened[1].multiple);
  ASSERT_EQ(opened[1].filters.size(), 1u);
  EXPECT_EQ(opened[1].filters[0].name, "PDF");
  EXPECT_EQ(opened[1].filters[0].extensions, std::vector<std::string>{"pdf"});
  ASSERT_EQ(dialogs->saved().size(), 1u);
  EXPECT_EQ(dialogs->saved()[0].default_path, fs::path("report.pdf"));

  // A folder grant covers its whole subtree, a file grant covers only that file and no path
  // beneath it, and a save grant covers a file that may not exist yet.
  const auto& scope = run.app->state<FsScope>();
  EXPECT_TRUE(scope.allows(root / "folder/inner/deep.txt"));
  EXPECT_TRUE(scope.allows(root / "a.pdf"));
  EXPECT_TRUE(scope.allows(root / "new report.pdf"));  // a name to save under
  EXPECT_FALSE(scope.allows(root / "other.pdf"));
  EXPECT_FALSE(scope.allows(root / "a.pdf/x"));
}

// Every plugin key in the grant table must have a command. The count pins how many such keys the
// table holds, so adding or removing one changes it. Keys the platform lacks answer "not
// supported", and keys not granted to main are refused before any handler runs.
TEST(PlatformPluginsGui, EveryGrantedFrameworkKeyIsServedOrSaysItIsNotSupported) {
  test_support::TempDir dir;
  AppRun run(dir / "data", std::make_shared<test_support::ScriptedDialogs>());
  std::size_t keys = 0;
  for (const auto& [key, list] : grants().allowed) {
    if (!key.starts_with("plugin:")) continue;
    ++keys;
    EXPECT_TRUE(run.app->has_command(key)) << key;
  }
  EXPECT_EQ(keys, 120u);

  EXPECT_EQ(run.call(run.main(), "plugin:tray|new")["err"], "plugin:tray|new is not supported on this platform");
  EXPECT_EQ(run.call(run.main(), "plugin:window|activity_name")["err"],
            "plugin:window|activity_name is not supported on this platform");
  EXPECT_EQ(run.call(run.main(), "plugin:updater|check")["err"], refusal::not_allowed("plugin:updater|check"));
  EXPECT_EQ(run.call(run.main(), "plugin:fs|write_file")["err"], refusal::not_allowed("plugin:fs|write_file"));

  // resolve_directory joins the path under the base folder and normalizes it, so "notes/../a.json"
  // lands directly in that folder; extname on a name without a dot rejects, and the catch returns
  // its error text as a value.
  auto identity = await_js(run.main(), R"js(
      const invoke = __BREVIMARK__.invoke;
      return [await invoke('plugin:app|name'), await invoke('plugin:app|version'), await invoke('plugin:app|identifier'),
              await invoke('plugin:app|framework_version'), await invoke('plugin:app|supports_multiple_windows'),
              await invoke('plugin:path|resolve_directory', {directory: 14, path: 'notes/../a.json'}),
              await invoke('plugin:path|join', {paths: ['/x', 'y', '../z']}),
              await invoke('plugin:path|basename', {path: '/x/clip.mp4', ext: '.mp4'}),
              await invoke('plugin:path|extname', {path: '/x/noext'}).catch(e => e)];)js");
  // The expected folder is computed with the same base_directory call the command uses, so the
  // test does not depend on the environment.
  auto app_data = paths::base_directory(14, "com.brevimark.test");
  ASSERT_TRUE(app_data);
  EXPECT_EQ(identity, json({{"ok", {"Brevimark", "0.6.103", "com.brevimark.test", std::string(framework_version), true,
                                    (*app_data / "a.json").string(), "/x/z", "clip",
                                    "The path \"/x/noext\" has no extension."}}}));
}

// The alert is shown first, with no application running: alert_auto_dismiss_variable lets it close
// by itself, and its text is also printed to stderr as title, colon, message. Afterwards no
// message dialog may remain visible.
TEST(PlatformPluginsGui, TheAlertAnswersItselfWhenToldAndDialogsWaitOnlyOffTheUiThread) {
  ::setenv(alert_auto_dismiss_variable, "50", 1);
  testing::internal::CaptureStderr();
  auto shown = show_alert("Brevimark could not start", "The connection service port 17423 is taken.");
  std::string printed = testing::internal::GetCapturedStderr();
  ::unsetenv(alert_auto_dismiss_variable);
  EXPECT_TRUE(shown) << shown.error();
  EXPECT_NE(printed.find("Brevimark could not start: The connection service port 17423 is taken."), std::string::npos)
      << printed;
  EXPECT_EQ(visible_toplevel(GTK_TYPE_MESSAGE_DIALOG), nullptr);

  test_support::TempDir dir;
  AppRun run(dir / "data", make_gtk_dialogs());
  Dialogs& dialogs = run.app->state<Dialogs>();
  // Opening a panel from the UI thread fails with an error that names the UI thread, instead of
  // waiting there.
  auto on_ui = dialogs.open({});
  ASSERT_FALSE(on_ui);
  EXPECT_NE(on_ui.error().find("UI thread"), std::string::npos);

  // From a worker the panel shows modally and the worker waits for it.
  std::optional<base::Status> answered;
  // From a worker, message blocks until the panel is answered: the test sees answered still empty
  // while the box shows, then responds and joins the worker before reading the result.
  std::thread worker([&] {
    answered = dialogs.message({.title = "Saved", .message = "The report was saved.", .parent = "main"});
  });
  GtkWidget* box = nullptr;
  EXPECT_TRUE(pump_until([&] { return (box = visible_toplevel(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; }));
  if (box) {
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(box)), "Saved");
    EXPECT_FALSE(answered.has_value());
    gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  }
  worker.join();
  ASSERT_TRUE(answered.has_value());
  EXPECT_TRUE(*answered);
}

}  // namespace
