/*
 * Checks the catalogue that build_permission_catalogue returns, an ordered map from manifest key
 * to its permission records, named sets and default set, together with expand_permission, which
 * turns a "manifest:identifier" name into the permission records it reaches. The catalogue is
 * built once and shared by all the tests. Counts are fixed exactly, so adding or removing a
 * command, record or set in any manifest means updating the rows here. Expansion is exercised on
 * default sets, nested sets, bare names, unknown names and a cycle of sets.
 */
#include "app/context/permission_catalogue.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using app_context::PermissionCatalogue;
using Names = std::vector<std::string>;

const PermissionCatalogue& catalogue() {
  // The function-local static builds the catalogue on first use, and being const it cannot be
  // changed by one test and then seen by another.
  static const PermissionCatalogue built = app_context::build_permission_catalogue();
  return built;
}

// at() throws for an unknown key, and gtest reports that as an unexpected exception in the test
// that asked.
const app_context::PermissionManifest& manifest(const std::string& key) { return catalogue().at(key); }

// Gathers every command that any record names, allowed or denied; the set counts a command once
// even when both allow-x and deny-x name it.
std::set<std::string> commands_of(const app_context::PermissionManifest& m) {
  std::set<std::string> names;
  for (const auto& [id, p] : m.permissions) {
    names.insert(p.allowed.begin(), p.allowed.end());
    names.insert(p.denied.begin(), p.denied.end());
  }
  return names;
}

// Gives record identifiers in expansion order; on failure it records the error text as a test
// failure and returns an empty list.
Names expanded_ids(const std::string& name) {
  auto expanded = app_context::expand_permission(catalogue(), name);
  EXPECT_TRUE(expanded) << name << ": " << (expanded ? "" : expanded.error());
  Names ids;
  if (expanded)
    for (const auto& e : *expanded) ids.push_back(e.record->identifier);
  return ids;
}

// Each scope entry must be a JSON object holding only "path", and the paths come back in stored
// order.
Names scope_paths(const std::vector<app_context::ScopeEntry>& entries) {
  Names out;
  for (const auto& e : entries) {
    EXPECT_EQ(e.size(), 1u);
    out.push_back(e.at("path").get<std::string>());
  }
  return out;
}

TEST(PermissionCatalogue, HoldsTheFourteenManifestsInKeyOrder) {
  Names keys;
  for (const auto& [key, m] : catalogue()) keys.push_back(key);
  // Keys are in byte order, so "core" comes before "core:app" because a prefix sorts before its
  // extensions.
  EXPECT_EQ(keys, (Names{"__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                         "core:resources", "core:tray", "core:webview", "core:window", "dialog", "fs", "updater"}));
}

TEST(PermissionCatalogue, ManifestSizesMatchTheirCommandGroups) {
  struct Row {
    const char* key;
    std::size_t commands, permissions, sets, default_members, default_commands;
  };
  // Columns are distinct commands, records, named sets, default members, and manifest|command
  // pairs reached from the default set; framework groups have an allow and a deny record per
  // command, so core:window has 79 commands and 158 records.
  const Row rows[] = {
      {"core", 0, 0, 0, 9, 97},       {"core:app", 18, 36, 0, 8, 8},    {"core:event", 4, 8, 0, 4, 4},
      {"core:image", 5, 10, 0, 5, 5}, {"core:menu", 22, 44, 0, 22, 22}, {"core:path", 9, 18, 0, 9, 9},
      {"core:resources", 1, 2, 0, 1, 1}, {"core:tray", 16, 32, 0, 16, 16}, {"core:webview", 18, 36, 0, 4, 4},
      {"core:window", 79, 158, 0, 28, 28}, {"dialog", 3, 10, 0, 3, 3}, {"fs", 27, 136, 155, 3, 7},
      {"updater", 4, 8, 0, 4, 4},
  };
  std::size_t commands = 0, permissions = 0, sets = 0, scope_entries = 0;
  for (const auto& row : rows) {
    const auto& m = manifest(row.key);
    EXPECT_EQ(commands_of(m).size(), row.commands) << row.key;
    EXPECT_EQ(m.permissions.size(), row.permissions) << row.key;
    EXPECT_EQ(m.sets.size(), row.sets) << row.key;
    ASSERT_TRUE(m.default_set) << row.key;
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->members.size(), row.default_members) << row.key;

    std::set<std::string> reached;
    // Pairs are keyed by manifest and command together, and only allowed commands are counted.
    auto expanded = app_context::expand_permission(catalogue(), std::string(row.key) + ":default");
    ASSERT_TRUE(expanded) << expanded.error();
    for (const auto& e : *expanded)
      for (const auto& c : e.record->allowed) reached.insert(e.manifest + "|" + c);
    EXPECT_EQ(reached.size(), row.default_commands) << row.key;

    commands += row.commands;
    permissions += m.permissions.size();
    sets += m.sets.size();
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      EXPECT_FALSE(p.description) << id;
      // value_or turns a missing scope list into an empty one, so a missing list and an empty list
      // both add zero.
      scope_entries += p.scope_allow.value_or(std::vector<app_context::ScopeEntry>{}).size() +
                       p.scope_deny.value_or(std::vector<app_context::ScopeEntry>{}).size();
    }
    for (const auto& [id, s] : m.sets) {
      EXPECT_EQ(id, s.identifier);
      EXPECT_EQ(s.description, "");
      // Every named set must expand, which catches members that name no existing record or set.
      EXPECT_TRUE(app_context::expand_permission(catalogue(), std::string(row.key) + ":" + id)) << id;
    }
  }
  // 206 and 498 are the sums of the commands and permissions columns; all 155 sets belong to fs.
  EXPECT_EQ(commands, 206u);
  EXPECT_EQ(permissions, 498u);
  EXPECT_EQ(sets, 155u);
  EXPECT_EQ(scope_entries, 155u);
}

TEST(PermissionCatalogue, FrameworkGroupsFollowTheIdentifierRule) {
  for (const auto& [key, m] : catalogue()) {
    // The key "core" fails the "core:" prefix, but it has no records anyway; dialog and fs are
    // skipped because their records may name several commands or none.
    if (!key.starts_with("core:") && key != "updater") continue;
    for (const auto& [id, p] : m.permissions) {
      // The prefix picks the list that must hold exactly one command while the other stays empty,
      // and permission_identifier must rebuild the identifier from both, so that set_as_app_menu
      // gives allow-set-as-app-menu.
      const bool is_allow = id.starts_with("allow-");
      const auto& list = is_allow ? p.allowed : p.denied;
      ASSERT_EQ(list.size(), 1u) << key << " " << id;
      EXPECT_TRUE((is_allow ? p.denied : p.allowed).empty()) << id;
      EXPECT_EQ(app_context::permission_identifier(is_allow ? "allow" : "deny", list[0]), id);
      EXPECT_FALSE(p.scope_allow || p.scope_deny || p.platforms) << id;
    }
  }
  const auto& menu = manifest("core:menu");
  EXPECT_EQ(menu.permissions.at("allow-set-as-app-menu").allowed, Names{"set_as_app_menu"});
  EXPECT_EQ(menu.permissions.at("deny-set-as-app-menu").denied, Names{"set_as_app_menu"});

  // A hyphen sorts before every letter.
  const auto& tray = manifest("core:tray").permissions;
  auto it = tray.find("allow-set-icon");
  Names run;
  // Steps through four neighbouring map keys, so the run must exist from allow-set-icon onward.
  for (int i = 0; i < 4; ++i, ++it) run.push_back(it->first);
  EXPECT_EQ(run, (Names{"allow-set-icon", "allow-set-icon-as-template", "allow-set-icon-templated",
                        "allow-set-icon-with-as-template"}));

  const auto& app = manifest("core:app");
  // The third default member of core:app allows framework_version_command, and that command must
  // be one of the manifest's commands.
  EXPECT_EQ(app.default_set->members[2],
            app_context::permission_identifier("allow", app_context::framework_version_command));
  EXPECT_TRUE(commands_of(app).contains(std::string(app_context::framework_version_command)));
}

TEST(PermissionCatalogue, CoreDefaultNamesTheModuleDefaults) {
  const auto& core = manifest("core");
  EXPECT_TRUE(core.permissions.empty());
  EXPECT_TRUE(core.sets.empty());
  EXPECT_EQ(core.default_set->members,
            (Names{"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                   "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                   "core:tray:default"}));
  auto expanded = app_context::expand_permission(catalogue(), "core:default");
  ASSERT_TRUE(expanded);
  // 97 = 9 + 4 + 28 + 4 + 8 + 5 + 1 + 22 + 16, the default counts of the nine modules in member
  // order; expansion keeps that order, so the first record comes from core:path.
  EXPECT_EQ(expanded->size(), 97u);
  EXPECT_EQ(expanded->front().manifest, "core:path");
  EXPECT_EQ(expanded->front().record->identifier, "allow-resolve-directory");
}

TEST(PermissionCatalogue, DialogHasThreeNamesForItsMessageCommand) {
  const auto& dialog = manifest("dialog");
  EXPECT_EQ(commands_of(dialog), (std::set<std::string>{"message", "open", "save"}));
  // ask, confirm and message are three identifiers for the single message command, which is how
  // ten records cover only three commands.
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"})
    EXPECT_EQ(dialog.permissions.at(id).allowed, Names{"message"}) << id;
  for (const char* id : {"deny-ask", "deny-confirm", "deny-message"})
    EXPECT_EQ(dialog.permissions.at(id).denied, Names{"message"}) << id;
  EXPECT_EQ(dialog.permissions.at("allow-open").allowed, Names{"open"});
  EXPECT_EQ(dialog.default_set->members, (Names{"allow-message", "allow-save", "allow-open"}));
}

TEST(PermissionCatalogue, FileSystemExceptionsAndGroupedReads) {
  const auto& fs = manifest("fs");
  // allow-write-file also grants open and write, while deny-write-file denies only write_file.
  EXPECT_EQ(fs.permissions.at("allow-write-file").allowed, (Names{"write_file", "open", "write"}));
  EXPECT_EQ(fs.permissions.at("deny-write-file").denied, Names{"write_file"});
  EXPECT_EQ(fs.permissions.at("allow-read-text-file-lines").allowed,
            (Names{"read_text_file_lines", "read_text_file_lines_next"}));
  EXPECT_EQ(fs.permissions.at("deny-read-text-file-lines").denied, Names{"read_text_file_lines"});
  EXPECT_EQ(fs.permissions.at("read-meta").allowed, (Names{"read_dir", "stat", "lstat", "fstat", "exists", "size"}));
  EXPECT_EQ(fs.permissions.at("read-all").allowed.size(), 14u);
  EXPECT_FALSE(fs.permissions.at("read-all").scope_allow);

  // scope names no command and holds no scope entries.
  const auto& scope = fs.permissions.at("scope");
  EXPECT_TRUE(scope.allowed.empty() && scope.denied.empty());
  EXPECT_FALSE(scope.scope_allow || scope.scope_deny || scope.platforms);

  EXPECT_TRUE(fs.permissions.contains("read-all"));
  // read-all is a record listing commands, while write-all is a set of records.
  EXPECT_FALSE(fs.sets.contains("read-all"));
  EXPECT_TRUE(fs.sets.contains("write-all"));
  // write-all is write-files with allow-mkdir at the front, and the erase turns one into the other
  // so they can be compared.
  auto write_all = fs.sets.at("write-all").members;
  EXPECT_EQ(write_all.front(), "allow-mkdir");
  write_all.erase(write_all.begin());
  EXPECT_EQ(fs.sets.at("write-files").members, write_all);

  // The platform records deny paths only through scope_deny and name no commands.
  const auto& linux_data = fs.permissions.at("deny-webview-data-linux");
  EXPECT_EQ(linux_data.platforms, Names{"linux"});
  EXPECT_TRUE(linux_data.allowed.empty() && linux_data.denied.empty());
  EXPECT_EQ(scope_paths(*linux_data.scope_deny).size(), 9u);
  EXPECT_EQ(scope_paths(*linux_data.scope_deny).front(), "$APPLOCALDATA/CacheStorage/**");
  EXPECT_EQ(scope_paths(*fs.permissions.at("deny-webview-data-windows").scope_deny),
            Names{"$APPLOCALDATA/EBWebView/**"});
  EXPECT_EQ(fs.permissions.at("deny-webview-data-windows").platforms, Names{"windows"});
}

TEST(PermissionCatalogue, FileSystemScopeFamilies) {
  const auto& fs = manifest("fs");
  EXPECT_EQ(scope_paths(*fs.permissions.at("scope-download").scope_allow), (Names{"$DOWNLOAD", "$DOWNLOAD/*"}));
  EXPECT_EQ(scope_paths(*fs.permissions.at("scope-download-index").scope_allow), Names{"$DOWNLOAD"});
  EXPECT_EQ(scope_paths(*fs.permissions.at("scope-applocaldata-recursive").scope_allow),
            (Names{"$APPLOCALDATA", "$APPLOCALDATA/**"}));
  EXPECT_EQ(scope_paths(*fs.permissions.at("scope-app").scope_allow),
            (Names{"$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA", "$APPLOCALDATA/*",
                   "$APPCACHE", "$APPCACHE/*", "$APPLOG", "$APPLOG/*"}));
  EXPECT_EQ(fs.sets.at("allow-download-meta").members, (Names{"read-meta", "scope-download-index"}));
  EXPECT_EQ(fs.sets.at("allow-home-read-recursive").members, (Names{"read-all", "scope-home-recursive"}));
  EXPECT_FALSE(fs.permissions.at("scope-template").platforms);
  EXPECT_TRUE(fs.permissions.at("scope-template").allowed.empty());

  // Set members are flattened in order, with the write permissions first and the scope record
  // last.
  EXPECT_EQ(expanded_ids("fs:allow-video-write-recursive"),
            (Names{"allow-mkdir", "allow-create", "allow-copy-file", "allow-remove", "allow-rename",
                   "allow-truncate", "allow-ftruncate", "allow-write", "allow-write-file", "allow-write-text-file",
                   "scope-video-recursive"}));
  EXPECT_EQ(scope_paths(*fs.permissions.at("scope-video-recursive").scope_allow), (Names{"$VIDEO", "$VIDEO/**"}));

  // Both platform deny records appear in the expansion, so they are not filtered by the running
  // platform.
  EXPECT_EQ(expanded_ids("fs:default"),
            (Names{"allow-mkdir", "scope-app-index", "allow-read-dir", "allow-read-file", "allow-read-text-file",
                   "allow-read-text-file-lines", "allow-read-text-file-lines-next", "allow-exists",
                   "scope-app-recursive", "deny-webview-data-linux", "deny-webview-data-windows"}));
  EXPECT_EQ(scope_paths(*fs.permissions.at("scope-app-index").scope_allow),
            (Names{"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}));
}

TEST(PermissionCatalogue, ExpansionNamesItsFailure) {
  // A name without a colon resolves as one identifier, and a three-part name resolves to manifest
  // core:window and record allow-close.
  EXPECT_EQ(expanded_ids("private-native-commands"), Names{"private-native-commands"});
  EXPECT_EQ(expanded_ids("core:window:allow-close"), Names{"allow-close"});
  // The failures are an unknown record in a known manifest, an unknown manifest, an unknown bare
  // name, and __app-acl__:default.
  for (const char* bad : {"fs:allow-nothing", "nowhere:allow-close", "allow-nothing", "__app-acl__:default"}) {
    auto expanded = app_context::expand_permission(catalogue(), bad);
    EXPECT_FALSE(expanded) << bad;
  }
  PermissionCatalogue looped;
  // Two sets that name each other must give an error.
  looped["m"].sets["a"] = {"a", "", {"b"}};
  looped["m"].sets["b"] = {"b", "", {"a"}};
  EXPECT_FALSE(app_context::expand_permission(looped, "m:a"));
}

}  // namespace
