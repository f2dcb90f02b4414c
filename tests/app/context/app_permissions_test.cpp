/*
 * Checks the manifest that build_app_manifest produces against declared_app_commands. Each
 * declared command must get one allow- and one deny- record naming only that command. There must
 * also be five group records whose member lists match the groups table in order and overlap
 * nowhere. Both tests rebuild the manifest and the command list themselves and share only that
 * table.
 */
#include "app/context/app_permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace {

using app_context::PermissionRecord;
using Names = std::vector<std::string>;

// Expected members of each group record, keyed by the group's identifier and listed in the order
// the record's allowed list must keep.
const std::map<std::string, Names> groups = {
    {"case-management",
     {"clipwright_waveform", "clipwright_export", "clipwright_export_cancel", "case_open_request", "case_recent",
      "case_pick_parent", "case_create", "case_open", "case_index", "case_begin_write", "case_write_chunk",
      "case_finish_write", "case_abort_write", "case_read_chunk", "case_commit", "case_close", "case_media_select",
      "case_archive_outline", "case_clipwright_shortcut", "case_launch"}},
    {"local-folder-import", {"folder_import_pick", "folder_import_read", "folder_import_close", "folder_import_abort_read"}},
    {"private-native-commands",
     {"email_open_privacy", "email_accounts", "email_connect", "email_disconnect", "email_send", "dictation_devices",
      "dictation_start", "dictation_stop", "deck_status", "deck_enable", "deck_publish", "deck_claim", "deck_ack"}},
    {"report-files", {"report_pick", "report_save", "report_open"}},
    {"workspace-files",
     {"workspace_storage_info", "workspace_choose_folder", "workspace_write_begin", "workspace_write_chunk",
      "workspace_write_finish", "workspace_write_abort", "workspace_recovery_list", "workspace_recovery_read",
      "workspace_recovery_remove"}},
};

TEST(AppManifest, HasAnAllowAndADenyPermissionPerCommandAndFiveGroups) {
  const auto manifest = app_context::build_app_manifest();
  const auto commands = app_context::declared_app_commands();

  // 71 declared commands plus companion_invite_compose: 72 pairs and the
  // five groups make 149 records.
  EXPECT_EQ(commands.size(), 72u);
  // A sorted list with no equal neighbours means every declared name appears exactly once.
  EXPECT_TRUE(std::ranges::is_sorted(commands));
  EXPECT_EQ(std::ranges::adjacent_find(commands), commands.end());
  // 149 is 72 × 2 single records plus the 5 groups.
  EXPECT_EQ(manifest.permissions.size(), 149u);
  // The manifest carries neither a default set nor any named sets.
  EXPECT_FALSE(manifest.default_set);
  EXPECT_TRUE(manifest.sets.empty());

  const auto& allow = manifest.permissions.at("allow-workspace-recovery-remove");
  EXPECT_EQ(allow.identifier, "allow-workspace-recovery-remove");
  EXPECT_EQ(allow.allowed, Names{"workspace_recovery_remove"});
  EXPECT_TRUE(allow.denied.empty());
  const auto& deny = manifest.permissions.at("deny-workspace-recovery-remove");
  EXPECT_TRUE(deny.allowed.empty());
  EXPECT_EQ(deny.denied, Names{"workspace_recovery_remove"});
  EXPECT_EQ(manifest.permissions.at("allow-case-open-request").allowed, Names{"case_open_request"});
  EXPECT_EQ(manifest.permissions.at("allow-clipwright-export-cancel").allowed, Names{"clipwright_export_cancel"});
  EXPECT_EQ(manifest.permissions.at("allow-companion-invite-compose").allowed, Names{"companion_invite_compose"});
  EXPECT_EQ(manifest.permissions.at("deny-companion-invite-compose").denied, Names{"companion_invite_compose"});
  // witness_start is declared and has its own allow record.
  EXPECT_EQ(manifest.permissions.at("allow-witness-start").allowed, Names{"witness_start"});

  for (const auto& [id, record] : manifest.permissions) {
    EXPECT_EQ(id, record.identifier);
    // No record may carry a description, an allow or deny scope, or a platform list.
    EXPECT_FALSE(record.description || record.scope_allow || record.scope_deny || record.platforms) << id;
    // Identifiers may hold only lowercase letters and hyphens, so every underscore in a command
    // name must become a hyphen.
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string::npos) << id;
  }
  for (auto command : commands) {
    // permission_identifier joins prefix and command. For example, "allow" and
    // workspace_recovery_remove give allow-workspace-recovery-remove, the record checked above.
    EXPECT_EQ(manifest.permissions.count(app_context::permission_identifier("allow", command)), 1u) << command;
    EXPECT_EQ(manifest.permissions.count(app_context::permission_identifier("deny", command)), 1u) << command;
  }
}

TEST(AppManifest, GroupsListCommandsInStoredOrderAndOverlapNowhere) {
  const auto manifest = app_context::build_app_manifest();
  const auto commands = app_context::declared_app_commands();
  std::set<std::string> grouped;
  for (const auto& [id, members] : groups) {
    const auto& record = manifest.permissions.at(id);
    // The lists are compared as vectors, so member order matters as well as membership.
    EXPECT_EQ(record.allowed, members) << id;
    EXPECT_TRUE(record.denied.empty()) << id;
    for (const auto& m : members) {
      // insert returns false for a name that an earlier group already listed.
      EXPECT_TRUE(grouped.insert(m).second) << m << " is in two groups";
      // Every group member must also be a declared command.
      EXPECT_NE(std::ranges::find(commands, m), commands.end()) << m;
    }
  }
  EXPECT_EQ(manifest.permissions.at("private-native-commands").allowed.size(), 13u);
  EXPECT_EQ(manifest.permissions.at("case-management").allowed.size(), 20u);
  EXPECT_NE(std::ranges::find(manifest.permissions.at("case-management").allowed, "case_open"),
            manifest.permissions.at("case-management").allowed.end());
  // 22 of the Part's commands plus companion_invite_compose stand in no group.
  EXPECT_EQ(commands.size() - grouped.size(), 23u);

  // Apart from the groups, every record is one command's allow or deny.
  std::size_t singles = 0;
  for (const auto& [id, record] : manifest.permissions) {
    // Group records are skipped here; their contents were checked in the loop above.
    if (groups.contains(id)) continue;
    ++singles;
    const bool is_allow = id.starts_with("allow-");
    ASSERT_TRUE(is_allow || id.starts_with("deny-")) << id;
    const auto& list = is_allow ? record.allowed : record.denied;
    ASSERT_EQ(list.size(), 1u) << id;
    EXPECT_TRUE((is_allow ? record.denied : record.allowed).empty()) << id;
    // The identifier must be the one permission_identifier derives from its single listed command,
    // so no record lists a different command from its name.
    EXPECT_EQ(app_context::permission_identifier(is_allow ? "allow" : "deny", list[0]), id);
  }
  // The 144 singles are the 72 allow and deny pairs; with the five groups they account for all 149
  // records.
  EXPECT_EQ(singles, 144u);
}

}  // namespace
