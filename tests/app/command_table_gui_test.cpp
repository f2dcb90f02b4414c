// The command table as the program enters it: every name and its kind.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "support/app_harness.hpp"

namespace {

using app::CommandKind;

enum class Road { any, off_ui, blocking };

// Commands that may answer at once run anywhere (file work moves them off
// the UI thread); the rest must run off it, and those that wait on a person
// or an outside program (panels, helper programs, key-store prompts, the
// encoder) on the blocking pool.
const std::map<std::string, Road>& expected_table() {
  static const std::map<std::string, Road> table = [] {
    std::map<std::string, Road> t;
    for (const char* name :
         {"zoom_status", "zoom_connect", "zoom_disconnect", "zoom_share", "zoom_stop", "signed_update_install",
          "open_public_download", "case_create", "case_recent", "case_open_request", "case_launch",
          "case_archive_outline", "case_close", "case_index", "workspace_write_begin", "workspace_write_chunk",
          "workspace_write_finish", "workspace_write_abort", "workspace_storage_info", "workspace_recovery_list",
          "workspace_recovery_read", "workspace_recovery_remove", "folder_import_close",
          "folder_import_abort_read", "native_file_allowed", "email_open_privacy", "companion_invite_compose",
          "clipwright_export_cancel", "dictation_stop", "deck_ack", "deck_claim", "deck_enable", "deck_publish",
          "deck_status", "witness_diagnostic"})
      t[name] = Road::any;
    for (const char* name : {"signed_update_check", "signed_update_stage", "case_commit", "case_read_chunk",
                             "case_begin_write", "case_write_chunk", "case_finish_write", "case_abort_write",
                             "case_clipwright_shortcut", "folder_import_read", "mac_presentation_chrome",
                             "presentation_window_order", "presentation_capture", "report_save", "report_open"})
      t[name] = Road::off_ui;
    for (const char* name :
         {"case_open", "case_pick_parent", "case_media_select", "workspace_choose_folder", "report_pick",
          "folder_import_pick", "native_file_write", "native_file_snapshot", "auth_storage_get",
          "auth_storage_set", "auth_storage_remove", "email_accounts", "email_connect", "email_disconnect",
          "email_send", "clipwright_export", "clipwright_waveform", "dictation_start", "dictation_devices",
          "presentation_clipboard_write"})
      t[name] = Road::blocking;
    return t;
  }();
  return table;
}

bool fits(Road road, CommandKind kind) {
  switch (road) {
    case Road::any: return true;
    case Road::off_ui: return kind != CommandKind::synchronous;
    case Road::blocking: return kind == CommandKind::blocking;
  }
  return false;
}

TEST(CommandTable, EveryCommandIsEnteredOnceAndRunsWhereItMust) {
  ASSERT_EQ(expected_table().size(), 70u);
  test_support::AppHarness harness;
  for (const auto& [name, road] : expected_table()) {
    auto kind = harness.router->kind_of(name);
    ASSERT_TRUE(kind) << name << " is not entered";
    EXPECT_TRUE(fits(road, *kind)) << name;
  }
  // Nothing outside the table is entered.
  EXPECT_EQ(harness.router->size(), expected_table().size());
}

}  // namespace
