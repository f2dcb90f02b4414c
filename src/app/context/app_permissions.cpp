/*
 * Defines the application's command list and builds its permission manifest from that list. Each
 * declared command yields an allow record and a deny record keyed by their identifiers, and five
 * named groups add records that each allow several commands at once. declared_app_commands exposes
 * the same array, so the manifest and the list come from one source.
 */
#include "app/context/app_permissions.hpp"

#include <array>
#include <vector>

namespace app_context {

namespace {

// Kept in byte order, as the header states, so a new command must go in its sorted place.
constexpr auto declared = std::to_array<std::string_view>({
    "auth_storage_get",         "auth_storage_remove",       "auth_storage_set",
    "case_abort_write",         "case_archive_outline",      "case_begin_write",
    "case_clipwright_shortcut", "case_close",                "case_commit",
    "case_create",              "case_finish_write",         "case_index",
    "case_launch",              "case_media_select",         "case_open",
    "case_open_request",        "case_pick_parent",          "case_read_chunk",
    "case_recent",              "case_write_chunk",          "clipwright_export",
    "clipwright_export_cancel", "clipwright_waveform",       "companion_invite_compose",
    "deck_ack",                 "deck_claim",                "deck_enable",
    "deck_publish",             "deck_status",               "dictation_devices",
    "dictation_start",          "dictation_stop",            "email_accounts",
    "email_connect",            "email_disconnect",          "email_open_privacy",
    "email_send",               "folder_import_abort_read",  "folder_import_close",
    "folder_import_pick",       "folder_import_read",        "mac_presentation_chrome",
    "native_file_allowed",      "native_file_snapshot",      "native_file_write",
    "open_public_download",     "presentation_capture",      "presentation_clipboard_write",
    "presentation_window_order", "report_open",              "report_pick",
    "report_save",              "signed_update_check",       "signed_update_install",
    "signed_update_stage",      "witness_diagnostic",        "witness_end",
    "witness_start",            "workspace_choose_folder",   "workspace_recovery_list",
    "workspace_recovery_read",  "workspace_recovery_remove", "workspace_storage_info",
    "workspace_write_abort",    "workspace_write_begin",     "workspace_write_chunk",
    "workspace_write_finish",   "zoom_connect",              "zoom_disconnect",
    "zoom_share",               "zoom_status",               "zoom_stop",
});

// Only a record's identifier and its allowed list come from a group.
struct Group {
  const char* identifier;
  std::vector<std::string> members;  // command names, never other permissions
};

}  // namespace

std::span<const std::string_view> declared_app_commands() { return declared; }

PermissionManifest build_app_manifest() {
  PermissionManifest manifest;
  for (auto command : declared) {
    // The identifier is taken out before the record is moved, so the key is never read from a
    // moved-from record in the same emplace call.
    for (auto record : {allow_permission(command), deny_permission(command)}) {
      auto id = record.identifier;
      manifest.permissions.emplace(std::move(id), std::move(record));
    }
  }
  // Commands outside these groups, such as the auth storage, zoom, presentation, report-free
  // native file and signed update commands, can be granted only through their own allow
  // permission. Note that the clip commands belong to case-management.
  const Group groups[] = {
      {"case-management",
       {"clipwright_waveform", "clipwright_export", "clipwright_export_cancel", "case_open_request", "case_recent",
        "case_pick_parent", "case_create", "case_open", "case_index", "case_begin_write", "case_write_chunk",
        "case_finish_write", "case_abort_write", "case_read_chunk", "case_commit", "case_close",
        "case_media_select", "case_archive_outline", "case_clipwright_shortcut", "case_launch"}},
      {"local-folder-import",
       {"folder_import_pick", "folder_import_read", "folder_import_close", "folder_import_abort_read"}},
      {"private-native-commands",
       {"email_open_privacy", "email_accounts", "email_connect", "email_disconnect", "email_send",
        "dictation_devices", "dictation_start", "dictation_stop", "deck_status", "deck_enable", "deck_publish",
        "deck_claim", "deck_ack"}},
      {"report-files", {"report_pick", "report_save", "report_open"}},
      {"workspace-files",
       {"workspace_storage_info", "workspace_choose_folder", "workspace_write_begin", "workspace_write_chunk",
        "workspace_write_finish", "workspace_write_abort", "workspace_recovery_list", "workspace_recovery_read",
        "workspace_recovery_remove"}},
  };
  for (const auto& group : groups) {
    // A group record sets only its identifier and its allowed commands; every other field keeps
    // its default.
    manifest.permissions.emplace(group.identifier, PermissionRecord{.identifier = group.identifier,
                                                                    .allowed = group.members});
  }
  // The manifest holds the per-command records and the group records, with no default set.
  return manifest;
}

}  // namespace app_context
