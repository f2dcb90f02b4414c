/*
 * Checks check_command_access, which decides a call by command key, window label and page URL
 * against a CommandGrantTable. Most tests use the program's own table, resolved once from
 * build_permission_catalogue, and compare it with an expected map of keys to windows that is
 * written out independently of the catalogue. Further tests edit a catalogue to show that
 * resolution fails on a missing permission. A hand-built table covers denials, remote origins,
 * label patterns and the checks_app_commands switch.
 */
#include "app/context/command_grants.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "app/context/app_permissions.hpp"
#include "framework/invocation.hpp"

namespace {

using app_context::CommandGrantTable;

// Resolved lazily on first use and then shared by every test. If resolution fails it throws, so
// each test that calls table() errors instead of checking an empty table.
const CommandGrantTable& table() {
  static const CommandGrantTable resolved = [] {
    auto catalogue = app_context::build_permission_catalogue();
    auto t = app_context::resolve_command_grants(catalogue);
    if (!t) throw std::runtime_error(t.error());
    return *std::move(t);
  }();
  return resolved;
}

// The interface origin as the main window loads it; the audience URL differs only by its query,
// and the tests expect it to be accepted for the presentation window.
constexpr const char* local_page = "brevimark://localhost/index.html";
constexpr const char* audience_page = "brevimark://localhost/index.html?output=1";

// Splits on whitespace, so each list below is just space-separated names.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// The keys each window may call, written out independently of the catalogue.
std::map<std::string, std::set<std::string>> expected_grants() {
  std::map<std::string, std::set<std::string>> expected;
  const std::set<std::string> both{"main", "presentation"}, main_only{"main"};
  // Assigns the window set for each name with the prefix added. A name given twice takes the later
  // set.
  auto add = [&](const std::string& prefix, const std::string& names, const std::set<std::string>& windows) {
    for (const auto& name : words(names)) expected[prefix + name] = windows;
  };
  add("",
      "auth_storage_get auth_storage_remove auth_storage_set case_abort_write case_archive_outline "
      "case_begin_write case_close case_commit case_create case_clipwright_shortcut case_finish_write case_index "
      "case_launch case_media_select case_open case_open_request case_pick_parent case_read_chunk case_recent "
      "case_write_chunk clipwright_export clipwright_export_cancel clipwright_waveform folder_import_abort_read "
      "folder_import_close folder_import_pick folder_import_read native_file_allowed native_file_snapshot "
      "native_file_write report_open report_pick report_save workspace_choose_folder workspace_recovery_list "
      "workspace_recovery_read workspace_recovery_remove workspace_storage_info workspace_write_abort "
      "workspace_write_begin workspace_write_chunk workspace_write_finish mac_presentation_chrome "
      "presentation_capture presentation_clipboard_write signed_update_check signed_update_install "
      "signed_update_stage open_public_download witness_diagnostic zoom_status",
      main_only);
  add("", "companion_invite_compose", main_only);
  add("",
      "deck_ack deck_claim deck_enable deck_publish deck_status dictation_devices dictation_start dictation_stop "
      "email_accounts email_connect email_disconnect email_open_privacy email_send presentation_window_order",
      both);
  // The framework's version command is appended to this list by its constant name.
  add("plugin:app|",
      "bundle_type identifier name register_listener remove_listener supports_multiple_windows version " +
          std::string(app_context::framework_version_command),
      both);
  add("plugin:event|", "emit emit_to listen unlisten", both);
  add("plugin:image|", "from_bytes from_path new rgba size", both);
  add("plugin:menu|",
      "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
      "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
      "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text",
      both);
  add("plugin:path|",
      "basename dirname extname is_absolute join normalize resolve resolve_directory resolve_external_bin", both);
  add("plugin:resources|", "close", both);
  add("plugin:tray|",
      "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_templated set_icon_with_as_template "
      "set_menu set_native_icon set_show_menu_on_left_click set_show_menu_on_right_click set_temp_dir_path "
      "set_title set_tooltip set_visible show_menu",
      both);
  add("plugin:webview|",
      "create_webview_window get_all_webviews internal_toggle_devtools webview_position webview_size", both);
  add("plugin:window|",
      "activity_name available_monitors close current_monitor cursor_position destroy get_all_windows "
      "inner_position inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled "
      "is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_resizable is_visible "
      "monitor_from_point outer_position outer_size primary_monitor scale_factor scene_identifier "
      "set_decorations set_fullscreen set_fullscreen_on_monitor theme title hide set_position "
      "set_simple_fullscreen set_size unminimize is_minimized set_focus show",
      both);
  add("plugin:window|", "maximize minimize unmaximize", main_only);
  add("plugin:dialog|", "open save", main_only);
  add("plugin:fs|", "exists mkdir read_dir read_file stat", main_only);
  return expected;
}

// Asks the shared table for a decision, passing an empty third Caller field. The URL defaults to
// the local page.
bool allowed(const std::string& key, const std::string& window, const std::string& url = local_page) {
  return app_context::check_command_access(table(), key, framework::Caller{window, url, {}}).has_value();
}

TEST(CommandAccess, DecidesByKeyWindowAndPageOrigin) {
  struct Case {
    const char* key;
    const char* window;
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"zoom_status", "main", local_page, true},
      {"zoom_status", "presentation", audience_page, false},
      {"case_open", "main", local_page, true},
      {"case_open", "presentation", audience_page, false},
      {"dictation_start", "presentation", audience_page, true},
      {"deck_status", "presentation", audience_page, true},  // its own window test refuses later
      {"presentation_window_order", "presentation", audience_page, true},
      {"presentation_window_order", "main", local_page, true},
      {"companion_invite_compose", "main", local_page, true},
      {"companion_invite_compose", "presentation", audience_page, false},
      // Declared, or routed, but granted to no window.
      {"zoom_share", "main", local_page, false},
      {"zoom_share", "presentation", audience_page, false},
      {"zoom_connect", "main", local_page, false},
      {"zoom_disconnect", "main", local_page, false},
      {"zoom_stop", "main", local_page, false},
      {"witness_start", "main", local_page, false},
      {"witness_start", "presentation", audience_page, false},
      {"witness_end", "main", local_page, false},
      {"no_such_command", "main", local_page, false},
      {"", "main", local_page, false},
      // Exact names only.
      {"Zoom_status", "main", local_page, false},
      {"ZOOM_STATUS", "main", local_page, false},
      {"zoom_status ", "main", local_page, false},
      {" zoom_status", "main", local_page, false},
      {"zoom-status", "main", local_page, false},
      {"plugin:window|Set_focus", "main", local_page, false},
      {"plugin:window|set_focus ", "main", local_page, false},
      // Framework and plug-in commands.
      {"plugin:window|set_focus", "main", local_page, true},
      {"plugin:window|set_focus", "presentation", audience_page, true},
      {"plugin:window|show", "presentation", audience_page, true},
      {"plugin:window|is_minimized", "presentation", audience_page, true},
      {"plugin:window|maximize", "main", local_page, true},
      {"plugin:window|maximize", "presentation", audience_page, false},
      {"plugin:window|minimize", "presentation", audience_page, false},
      {"plugin:window|unmaximize", "presentation", audience_page, false},
      {"plugin:fs|read_file", "main", local_page, true},
      {"plugin:fs|read_file", "presentation", audience_page, false},
      {"plugin:fs|mkdir", "main", local_page, true},
      {"plugin:fs|write_file", "main", local_page, false},
      {"plugin:fs|remove", "main", local_page, false},
      {"plugin:dialog|open", "main", local_page, true},
      {"plugin:dialog|open", "presentation", audience_page, false},
      {"plugin:dialog|message", "main", local_page, false},
      {"plugin:updater|check", "main", local_page, false},
      {"plugin:updater|install", "presentation", audience_page, false},
      {"plugin:webview|create_webview", "main", local_page, false},
      {"plugin:app|exit", "main", local_page, false},
      {"plugin:event|listen", "presentation", audience_page, true},
      // A page that left the interface origin can call nothing.
      {"zoom_status", "main", "https://example.com/", false},
      {"plugin:event|listen", "main", "https://example.com/", false},
      {"plugin:event|emit", "presentation", "https://example.com/index.html", false},
      {"case_open", "main", "brevimark://LOCALHOST/", false},
      {"plugin:event|listen", "main", "brevimark://LOCALHOST/index.html", false},
      {"plugin:window|set_focus", "main", "brevimark://localhost:8080/", false},
      {"case_open", "main", "brevimark://user@localhost/", false},
      {"case_open", "main", "http://localhost/", false},
      {"case_open", "main", "about:blank", false},
      {"case_open", "main", "", false},
      // Only the two known labels, exactly.
      {"plugin:event|listen", "companion", local_page, false},
      {"deck_status", "Main", local_page, false},
      {"deck_status", "main ", local_page, false},
      {"plugin:event|listen", "", local_page, false},
      {"plugin:event|listen", "*", local_page, false},
  };
  // Each row is checked with both its decision and the shape of the result.
  for (const auto& c : cases) {
    auto result = app_context::check_command_access(table(), c.key, framework::Caller{c.window, c.url, {}});
    EXPECT_EQ(result.has_value(), c.allowed) << c.key << " from " << c.window << " at " << c.url;
    // A granted call returns a non-empty value.
    if (result) {
      EXPECT_FALSE(result->empty()) << c.key;
    } else {
      // Every refusal, whatever its cause, must equal the same not_allowed error for the key, so
      // callers cannot tell the causes apart.
      EXPECT_EQ(result.error(), framework::refusal::not_allowed(c.key));
    }
  }
}

TEST(CommandAccess, EachWindowReachesExactlyItsKeys) {
  const auto expected = expected_grants();
  // The 185 keys of the fixed grants plus companion_invite_compose for main.
  ASSERT_EQ(expected.size(), 186u);
  // The resolved table's keys must equal the expected keys exactly, with none missing and none
  // extra.
  std::set<std::string> keys;
  for (const auto& [key, grants] : table().allowed) keys.insert(key);
  std::set<std::string> expected_keys;
  for (const auto& [key, windows] : expected) expected_keys.insert(key);
  EXPECT_EQ(keys, expected_keys);

  std::size_t app_keys = 0, main_count = 0, presentation_count = 0;
  // For each expected key, main at the local page and presentation at the audience URL must match
  // the expected windows. An outside URL and the unknown "settings" label must both be refused.
  for (const auto& [key, windows] : expected) {
    if (!key.starts_with("plugin:")) ++app_keys;
    EXPECT_EQ(allowed(key, "main"), windows.contains("main")) << key;
    EXPECT_EQ(allowed(key, "presentation", audience_page), windows.contains("presentation")) << key;
    EXPECT_FALSE(allowed(key, "main", "https://example.com/")) << key;
    EXPECT_FALSE(allowed(key, "settings")) << key;
    main_count += allowed(key, "main");
    presentation_count += allowed(key, "presentation", audience_page);
  }
  // 66 application keys; the other 120 begin with "plugin:".
  EXPECT_EQ(app_keys, 66u);
  // main reaches all 186 keys.
  EXPECT_EQ(main_count, 186u);
  EXPECT_EQ(presentation_count, 124u);  // 14 application and 110 framework commands

  // Every declared command without a grant stays refused.
  for (auto command : app_context::declared_app_commands()) {
    std::string key(command);
    if (!expected.contains(key)) {
      EXPECT_FALSE(allowed(key, "main")) << key;
      // Only the zoom_ and witness_ commands may be declared yet left without a grant.
      EXPECT_TRUE(key.starts_with("zoom_") || key.starts_with("witness_")) << key;
    }
  }
}

// Checks that the program's grants are only literal window lists for local pages, with no scopes
// or webview restrictions, and no denials.
TEST(CommandGrantTable, HoldsOnlyLocalLiteralGrants) {
  const auto& t = table();
  EXPECT_TRUE(t.checks_app_commands);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.command_scopes.empty());
  EXPECT_TRUE(t.global_scopes.empty());

  std::size_t two_grants = 0;
  for (const auto& [key, grants] : t.allowed) {
    ASSERT_FALSE(grants.empty()) << key;
    for (const auto& g : grants) {
      EXPECT_FALSE(g.scope) << key;
      EXPECT_TRUE(g.webviews.empty()) << key;
      EXPECT_TRUE(std::holds_alternative<app_context::LocalOrigin>(g.origin)) << key;
      // Each grant lists exactly main, or main followed by presentation.
      EXPECT_TRUE(g.windows == std::vector<std::string>{"main"} ||
                  (g.windows == std::vector<std::string>{"main", "presentation"}))
          << key;
    }
    // Counts keys with exactly two grants, leaving out plugin:window|show and
    // plugin:window|set_focus.
    if (grants.size() == 2 && key != "plugin:window|show" && key != "plugin:window|set_focus") ++two_grants;
  }
  EXPECT_EQ(two_grants, 102u);
  // is_minimized is the one key shown here with three grants; hide and case_open have one each.
  EXPECT_EQ(t.allowed.at("plugin:window|is_minimized").size(), 3u);
  EXPECT_EQ(t.allowed.at("plugin:window|show").size(), 2u);
  EXPECT_EQ(t.allowed.at("plugin:window|set_focus").size(), 2u);
  EXPECT_EQ(t.allowed.at("plugin:window|hide").size(), 1u);
  EXPECT_EQ(t.allowed.at("case_open").size(), 1u);
}

TEST(CommandGrantTable, ResolutionRefusesAnUnknownPermission) {
  auto catalogue = app_context::build_permission_catalogue();
  // Erasing allow-zoom-status from the application's manifest in the catalogue must make
  // resolution fail, and the error must name the missing identifier.
  catalogue.at(std::string(app_context::app_manifest_key)).permissions.erase("allow-zoom-status");
  auto t = app_context::resolve_command_grants(catalogue);
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().find("allow-zoom-status"), std::string::npos);
}

// The decision steps that the program's own table does not exercise:
// denials, grants for outside pages, label patterns, and a table without
// the application's manifest.
TEST(CommandAccess, AppliesDenialsRemoteGrantsAndPatterns) {
  using app_context::CommandGrant;
  CommandGrantTable t;
  // tool is granted to windows matching viewer-* on local pages, and to main only for pages
  // matching the docs URL pattern. So viewer-2 passes only locally, and main passes only at that
  // remote origin.
  t.allowed["tool"] = {CommandGrant{.windows = {"viewer-*"}, .origin = app_context::LocalOrigin{}},
                       CommandGrant{.windows = {"main"}, .origin = app_context::RemoteOrigin{"https://docs.example/*"}}};
  // This grant names a webview label instead of a window label.
  t.allowed["plugin:event|listen"] = {CommandGrant{.webviews = {"main"}, .origin = app_context::LocalOrigin{}}};
  t.allowed["blocked"] = {CommandGrant{.windows = {"main"}, .origin = app_context::LocalOrigin{}}};
  // blocked has a local grant for main and a denial listing presentation.
  t.denied["blocked"] = {CommandGrant{.windows = {"presentation"}, .origin = app_context::LocalOrigin{}}};

  auto check = [&](const char* key, const char* window, const char* url) {
    return app_context::check_command_access(t, key, framework::Caller{window, url, {}}).has_value();
  };
  EXPECT_TRUE(check("tool", "viewer-2", local_page));
  EXPECT_FALSE(check("tool", "viewer-2", "https://docs.example/a"));
  EXPECT_TRUE(check("tool", "main", "https://docs.example/a"));
  EXPECT_FALSE(check("tool", "main", "https://other.example/a"));
  // main has no local grant for tool; its only grant is for the remote pattern.
  EXPECT_FALSE(check("tool", "main", local_page));
  EXPECT_TRUE(check("plugin:event|listen", "main", local_page));
  EXPECT_FALSE(check("blocked", "main", local_page));  // a denial wins for its origin
  // No grant for blocked covers a remote page.
  EXPECT_FALSE(check("blocked", "main", "https://docs.example/a"));

  // With checks_app_commands set, a key that has no grant is refused.
  EXPECT_FALSE(check("anything", "main", local_page));
  // Without the application's manifest, its commands pass from its own pages.
  t.checks_app_commands = false;
  // With the switch off, any key without the plugin: prefix passes from a local page but still not
  // from a remote one. Plugin keys still need a grant.
  EXPECT_TRUE(check("anything", "main", local_page));
  EXPECT_FALSE(check("anything", "main", "https://docs.example/a"));
  EXPECT_FALSE(check("plugin:fs|read_file", "main", local_page));
}

}  // namespace
