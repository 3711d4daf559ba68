/*
 * Pins the interface's commands and how they are registered. The three name lists are the
 * reference: the first test checks them against each other and against a bare table, the second
 * compares the real table with them, the third compares the flat name list with the table plus the
 * plugin commands, and the last feeds that list to the suggestion functions. The tests share no
 * mutable state, since each builds its own table or name list. A new command needs its name and
 * the new total here, plus a mode-list entry unless it is a Task.
 */
#include "app/startup/command_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/command_suggestions.hpp"

namespace tarsk::app {
namespace {

// Every command of the interface, by owning area (alphabetical within each).
constexpr std::string_view kAllCommands[] = {
    // Chat streaming (7)
    "cancel_stream",
    "get_conversation_run_snapshot",
    "list_active_conversation_runs",
    "regenerate_message",
    "regenerate_with_model",
    "send_message",
    "send_system_message",
    // Conversation management (27)
    "branch_conversation",
    "compress_context",
    "create_conversation",
    "delete_compression",
    "delete_conversation",
    "delete_message_group",
    "generate_search_query",
    "get_compression_summary",
    "get_context_usage",
    "get_conversation_snapshot",
    "get_multi_model_run_snapshot",
    "list_archived_conversations",
    "list_conversations",
    "list_message_versions",
    "list_message_versions_batch",
    "regenerate_conversation_title",
    "reorder_conversations",
    "retry_compression",
    "search_conversations",
    "set_conversation_tab_pinned",
    "skip_multi_model_target",
    "start_multi_model_run",
    "stop_multi_model_run",
    "switch_message_version",
    "toggle_archive_conversation",
    "toggle_pin_conversation",
    "update_conversation",
    // Messages, branches, categories and search (33)
    "clear_conversation_first_rounds",
    "clear_conversation_messages",
    "compare_branches",
    "create_artifact",
    "create_conversation_category",
    "create_search_provider",
    "delete_artifact",
    "delete_conversation_category",
    "delete_message",
    "delete_search_provider",
    "execute_search",
    "export_conversation",
    "fork_conversation",
    "get_conversation_stats",
    "get_workspace_snapshot",
    "list_artifacts",
    "list_branches",
    "list_conversation_categories",
    "list_inline_media_diagnostics",
    "list_message_summaries",
    "list_messages",
    "list_messages_after",
    "list_messages_page",
    "list_messages_window",
    "list_search_providers",
    "reorder_conversation_categories",
    "set_conversation_category_collapsed",
    "test_search_provider",
    "update_artifact",
    "update_conversation_category",
    "update_message_content",
    "update_search_provider",
    "update_workspace_snapshot",
    // Knowledge and memory commands (40)
    "add_context_source",
    "add_knowledge_chunk",
    "add_knowledge_document",
    "add_memory_item",
    "cancel_embedding_artifact_install",
    "clear_knowledge_index",
    "clear_memory_index",
    "create_knowledge_base",
    "create_memory_namespace",
    "delete_knowledge_base",
    "delete_knowledge_chunk",
    "delete_knowledge_document",
    "delete_memory_item",
    "delete_memory_namespace",
    "get_embedding_artifact_status",
    "get_memory_l1",
    "install_embedding_artifact",
    "list_context_sources",
    "list_knowledge_bases",
    "list_knowledge_document_chunks",
    "list_knowledge_documents",
    "list_memory_items",
    "list_memory_namespaces",
    "rebuild_knowledge_document",
    "rebuild_knowledge_index",
    "rebuild_memory_index",
    "reindex_knowledge_chunk",
    "reindex_memory_item",
    "remove_context_source",
    "reorder_knowledge_bases",
    "reorder_memory_namespaces",
    "save_memory_l1",
    "search_knowledge_base",
    "search_memory",
    "toggle_context_source",
    "uninstall_embedding_artifact",
    "update_knowledge_base",
    "update_knowledge_chunk",
    "update_memory_item",
    "update_memory_namespace",
    // MCP servers and built-in tools (8)
    "create_mcp_server",
    "delete_mcp_server",
    "discover_mcp_tools",
    "list_mcp_servers",
    "list_mcp_tools",
    "list_tool_executions",
    "test_mcp_server",
    "update_mcp_server",
    // Agent commands (9)
    "agent_approve",
    "agent_backup_and_clear_sdk_context",
    "agent_cancel",
    "agent_ensure_workspace",
    "agent_get_session",
    "agent_query",
    "agent_respond_ask",
    "agent_restore_sdk_context_from_backup",
    "agent_update_session",
    // ACP prompt and session commands (11)
    "acp_cancel",
    "acp_cancel_interaction",
    "acp_prepare_draft",
    "acp_prepare_session",
    "acp_prewarm_enabled_agents",
    "acp_prompt",
    "acp_registry_source",
    "acp_respond_permission",
    "acp_respond_questionnaire",
    "acp_set_config_option",
    "acp_set_mode",
    // ACP configuration and workspace commands (32)
    "acp_add_agent_from_registry",
    "acp_create_project",
    "acp_create_recent_thread",
    "acp_create_thread",
    "acp_delete_project",
    "acp_delete_thread",
    "acp_duplicate_thread",
    "acp_ensure_recent_draft",
    "acp_get_config",
    "acp_get_registry",
    "acp_git_checkout",
    "acp_git_info",
    "acp_list_all_threads",
    "acp_list_enabled_agents",
    "acp_list_messages",
    "acp_list_projects",
    "acp_list_threads",
    "acp_preview_registry_agent",
    "acp_probe_agent",
    "acp_probe_all",
    "acp_refresh_registry",
    "acp_remove_agent",
    "acp_rename_thread",
    "acp_reorder_agents",
    "acp_reorder_projects",
    "acp_reorder_threads",
    "acp_resolve_launch",
    "acp_save_general",
    "acp_set_agent_enabled",
    "acp_toggle_thread_pin",
    "acp_update_project",
    "acp_upsert_custom_agent",
    // Gateway commands and coding-CLI configuration (27)
    "clear_gateway_request_logs",
    "connect_cli_tool",
    "copy_gateway_template",
    "create_gateway_key",
    "decrypt_gateway_key",
    "delete_gateway_key",
    "delete_program_policy",
    "disconnect_cli_tool",
    "generate_self_signed_cert",
    "get_all_cli_tool_statuses",
    "get_codex_session_visibility_status",
    "get_connected_programs",
    "get_gateway_diagnostics",
    "get_gateway_metrics",
    "get_gateway_status",
    "get_gateway_usage_by_day",
    "get_gateway_usage_by_key",
    "get_gateway_usage_by_provider",
    "get_program_policies",
    "list_gateway_keys",
    "list_gateway_request_logs",
    "list_gateway_templates",
    "repair_codex_session_visibility",
    "save_program_policy",
    "start_gateway",
    "stop_gateway",
    "toggle_gateway_key",
    // Settings commands (5)
    "get_multi_model_column_layout",
    "get_settings",
    "save_settings",
    "set_multi_model_column_width",
    "set_multi_model_side_by_side_width_mode",
    // Provider and model commands (29)
    "add_bedrock_credentials",
    "add_provider_key",
    "apply_model_sync",
    "cancel_model_test",
    "create_provider",
    "delete_provider",
    "delete_provider_key",
    "fetch_remote_models",
    "get_decrypted_bedrock_credentials",
    "get_decrypted_provider_key",
    "get_model_test_config",
    "import_cc_switch_provider_configs",
    "import_provider_from_deep_link",
    "infer_model_metadata",
    "list_providers",
    "reorder_providers",
    "reset_model_metadata",
    "save_models",
    "scan_cc_switch_provider_imports",
    "test_model",
    "toggle_model",
    "toggle_provider",
    "toggle_provider_key",
    "update_bedrock_credentials",
    "update_model_metadata",
    "update_model_params",
    "update_provider",
    "update_provider_key",
    "validate_provider_key",
    // Roles and skills (19)
    "check_skill_updates",
    "create_role",
    "delete_role",
    "get_role",
    "get_skill",
    "inspect_skills",
    "install_role",
    "install_skill",
    "list_role_marketplace_sources",
    "list_roles",
    "list_skills",
    "open_skill_dir",
    "open_skills_dir",
    "search_marketplace",
    "search_role_marketplace",
    "toggle_skill",
    "uninstall_skill",
    "uninstall_skill_group",
    "update_role",
    // Media and file storage (20)
    "change_documents_root",
    "check_attachment_exists",
    "cleanup_missing_files_page_entry",
    "delete_file",
    "download_file",
    "fetch_remote_image",
    "get_storage_inventory",
    "list_files",
    "list_files_page_entries",
    "open_attachment_file",
    "open_files_page_entry",
    "open_storage_directory",
    "read_attachment_preview",
    "reset_documents_root",
    "resolve_attachment_path",
    "reveal_attachment_file",
    "reveal_files_page_entry",
    "save_avatar_file",
    "upload_file",
    "validate_documents_root",
    // Drawing commands (9)
    "cancel_drawing_generation",
    "create_drawing_generation",
    "delete_drawing_generation",
    "edit_drawing_image",
    "edit_drawing_image_with_mask",
    "generate_drawing_images",
    "list_drawing_generations",
    "list_drawing_targets",
    "upload_drawing_reference",
    // Backup engine and restore (9)
    "adopt_former_backups",
    "batch_delete_backups",
    "create_backup",
    "delete_backup",
    "get_backup_settings",
    "get_restore_outcome",
    "list_backups",
    "restore_backup",
    "update_backup_settings",
    // Remote backup commands (20)
    "cancel_s3_operations",
    "cancel_webdav_operations",
    "get_s3_config",
    "get_s3_sync_status",
    "get_webdav_config",
    "get_webdav_sync_status",
    "restart_s3_sync",
    "restart_webdav_sync",
    "s3_backup",
    "s3_check_connection",
    "s3_delete_backup",
    "s3_list_backups",
    "s3_restore",
    "save_s3_config",
    "save_webdav_config",
    "webdav_backup",
    "webdav_check_connection",
    "webdav_delete_backup",
    "webdav_list_backups",
    "webdav_restore",
    // Chat history importers (6)
    "import_chatgpt_export",
    "import_cherry_studio_backup",
    "import_kelivo_backup",
    "scan_chatgpt_import",
    "scan_cherry_studio_import",
    "scan_kelivo_import",
    // Selection toolbar (31)
    "capture_overlay_cancel",
    "capture_overlay_confirm",
    "capture_overlay_image",
    "capture_overlay_snapshot",
    "selection_toolbar_capture_screenshot",
    "selection_toolbar_clear_capture_error",
    "selection_toolbar_close",
    "selection_toolbar_copy_result",
    "selection_toolbar_copy_selection",
    "selection_toolbar_drag_ended",
    "selection_toolbar_execute_tool",
    "selection_toolbar_follow_up",
    "selection_toolbar_frontend_ready",
    "selection_toolbar_get_input",
    "selection_toolbar_get_runtime_status",
    "selection_toolbar_get_snapshot",
    "selection_toolbar_open_permission_settings",
    "selection_toolbar_prepare_overflow",
    "selection_toolbar_read_image",
    "selection_toolbar_regenerate",
    "selection_toolbar_register_screenshot_shortcut",
    "selection_toolbar_request_permission",
    "selection_toolbar_resolve_app_icons",
    "selection_toolbar_resolve_app_paths",
    "selection_toolbar_retry_monitoring",
    "selection_toolbar_search_selection",
    "selection_toolbar_set_pinned",
    "selection_toolbar_set_surface",
    "selection_toolbar_set_translate_target",
    "selection_toolbar_stop_generation",
    "selection_toolbar_trigger",
    // Tray, icons and desktop integration (25)
    "apply_startup_settings",
    "force_quit",
    "get_desktop_capabilities",
    "get_tray_icon_status",
    "get_window_state",
    "list_system_font_faces",
    "list_system_fonts",
    "minimize_window",
    "open_conversation_popout",
    "open_devtools",
    "present_startup_window",
    "refresh_tray_menu",
    "report_conversation_popout_ready",
    "report_startup_presented",
    "reset_tray_icon",
    "send_desktop_notification",
    "set_always_on_top",
    "set_close_to_tray",
    "set_custom_tray_icon",
    "set_release_webview_on_tray",
    "set_tray_icon_app_scope",
    "take_pending_tray_action",
    "test_proxy",
    "toggle_maximize_window",
    "write_diagnostic_log",
    // Diagnostics and crash reporting (2)
    "acknowledge_previous_crash_report",
    "get_previous_crash_report",
};

// Commands whose spec must carry CommandMode::Sync. Each name must also stand in kAllCommands, and
// none of them may be repeated in kThreadCommands: the mode test looks here first, so an overlap
// would silently count as Sync. A command in neither list is expected to be a Task, so changing a
// command's mode means moving its name here as well as changing its spec.
constexpr std::string_view kSyncCommands[] = {
    "take_pending_tray_action", "get_previous_crash_report", "acknowledge_previous_crash_report",
    "capture_overlay_snapshot", "capture_overlay_cancel",    "list_role_marketplace_sources",
    "cancel_webdav_operations", "cancel_s3_operations",
};

// Commands that may wait long for the agents file lock or for an external
// agent: each runs on a thread of its own.
constexpr std::string_view kThreadCommands[] = {
    "acp_prompt",
    "acp_cancel",
    "acp_prepare_session",
    "acp_prepare_draft",
    "acp_set_mode",
    "acp_set_config_option",
    "acp_prewarm_enabled_agents",
    "acp_get_config",
    "acp_save_general",
    "acp_upsert_custom_agent",
    "acp_set_agent_enabled",
    "acp_reorder_agents",
    "acp_remove_agent",
    "acp_refresh_registry",
    "acp_preview_registry_agent",
    "acp_add_agent_from_registry",
    "acp_delete_project",
    "acp_delete_thread",
    "acp_create_thread",
    "save_settings",
};

// Checks the lists themselves before the other tests lean on them. No real command is registered
// here, so a failure points at the lists or at the table's own rules for names, not at an area's
// command list.
TEST(CommandList, HoldsThreeHundredSixtyNineDistinctWellFormedNames) {
  // The set drops repeated names, which is what makes the two counts below differ when a name is
  // listed twice. Its string views point at literals with static storage, so nothing is copied and
  // the views stay valid.
  std::set<std::string_view> unique(std::begin(kAllCommands), std::end(kAllCommands));
  // Both counts are needed. If one name were listed twice and another left out, the array would
  // still hold 369 entries but the set only 368. The total is also the sum of the counts in the
  // section comments, so adding a command means raising its section's count, both expectations
  // here, the table size below and the number in the test's name.
  EXPECT_EQ(std::size(kAllCommands), 369u);
  EXPECT_EQ(unique.size(), 369u);
  // A misspelt name in a mode list would match no registered command, and the real command would
  // then be expected to be a Task. Checking membership here reports the misspelling itself instead
  // of a puzzling mode mismatch in the next test.
  for (auto name : kSyncCommands) EXPECT_TRUE(unique.contains(name)) << name;
  for (auto name : kThreadCommands) EXPECT_TRUE(unique.contains(name)) << name;
  // Each name is one the table accepts.
  CommandTable table;
  for (auto name : kAllCommands) {
    // The handler is a stub that is never called: only the registration is under test. The result
    // of add tells whether the table took the spec, so a name it refuses, whether for its form or
    // as a duplicate, is printed by the expectation below while the loop goes on to the rest.
    auto added = table.add(
        task_command(std::string(name), [](CommandContext&) -> CommandResult { return {}; }));
    EXPECT_TRUE(added) << name;
  }
  // Confirms that each accepted spec became an entry of its own. An add that reported success but
  // replaced an earlier entry would pass the loop and be caught by this count.
  EXPECT_EQ(table.size(), 369u);
}

// Starts from what the real table holds and looks each name up in the lists. The check therefore
// goes one way: a registered name missing from kAllCommands fails, while a listed name that no
// area registers is not looked for here.
TEST(CommandTable, RegistersOnlyKnownCommandsInTheirModes) {
  // Sets of string views let the loop look up each std::string name without building another
  // string. The three sets are made once, before the loop, because each registered name is tested
  // against up to three of them.
  const std::set<std::string_view> known(std::begin(kAllCommands), std::end(kAllCommands));
  const std::set<std::string_view> sync(std::begin(kSyncCommands), std::end(kSyncCommands));
  const std::set<std::string_view> threads(std::begin(kThreadCommands), std::end(kThreadCommands));
  CommandTable table = build_command_table();
  for (const auto& name : table.names()) {
    EXPECT_TRUE(known.contains(name)) << name << " is not a command of the interface";
    const CommandSpec* spec = table.find(name);
    // An assertion rather than an expectation, because the mode is read through this pointer a few
    // lines on. A null must end the test here instead of being dereferenced. The pointer is used
    // only while the table is alive in this scope.
    ASSERT_NE(spec, nullptr);
    // Sync is tested first, then Thread, and Task is what remains. For example,
    // take_pending_tray_action is in the first list and must be Sync, save_settings is in the
    // second and must be Thread, and send_message is in neither and must be a Task. A command
    // registered with a special mode but not listed fails just as one that is listed and
    // registered as a plain Task does.
    const CommandMode mode = sync.contains(name)      ? CommandMode::Sync
                             : threads.contains(name) ? CommandMode::Thread
                                                      : CommandMode::Task;
    EXPECT_EQ(spec->mode, mode) << name;
  }
}

// Fixes the order of the flat list as well as its content: the plugin commands form a block after
// the table and are not sorted into it. In one sorted list plugin:autostart|disable would come
// before present_startup_window, because "pl" sorts before "pr".
TEST(CommandTable, RegisteredNamesAreTheTableThenThePluginCommands) {
  const std::vector<std::string> names = registered_command_names();
  // The expected list comes from a second, separately built table, so the test needs no edit when
  // an area gains a command. It also relies on two builds giving the same names in the same order.
  std::vector<std::string> expected = build_command_table().names();
  // The plugin commands are spelled out by hand because they are not entries of the command table.
  // They must stay in name order, autostart before opener and then by command, since they are
  // appended exactly as written. A new plugin command has to be put in its sorted place here.
  for (std::string key :
       {"plugin:autostart|disable", "plugin:autostart|enable", "plugin:autostart|is_enabled",
        "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"}) {
    expected.push_back(key);
  }
  // Vector equality compares length, order and each element, so a missing name, an extra one or
  // two swapped neighbours all fail.
  EXPECT_EQ(names, expected);
}

// Nearness over the program's own names: what a caller who slipped is
// offered, and what a caller who guessed a name that does not exist is not.
TEST(CommandSuggestions, NearestRegisteredNames) {
  // The real names are used rather than a small sample, so the expected offers depend on the whole
  // command set. Adding, renaming or removing a command can change which names are nearest, and a
  // case below may then need a new expectation even though the matching code is untouched.
  const std::vector<std::string> names = registered_command_names();
  static const struct {
    std::string_view asked;
    // The names in the order they must be offered, nearest first. An empty list means that nothing
    // may be suggested. For send_mesage, which lacks one "s", send_message has to come before
    // send_system_message; the same two names the other way round would fail. No case expects more
    // than three names.
    std::vector<std::string> offered;
  } cases[] = {
      // One slip, and a word left singular.
      {"send_mesage", {"send_message", "send_system_message"}},
      {"list_conversation",
       {"list_conversations", "list_archived_conversations", "list_conversation_categories"}},
      // Case, a blank, dashes: only the name meant.
      {"Send_message", {"send_message"}},
      {"send_message ", {"send_message"}},
      {"get-settings", {"get_settings"}},
      // Words in another order, a first word alone, a shortened word.
      {"conversations_list",
       {"list_conversations", "list_conversation_categories", "list_archived_conversations"}},
      {"send", {"send_message"}},
      {"get_gateway_stat", {"get_gateway_status"}},
      // Words that name a command better than the spelling does: a model
      // list, the settings save (another verb of the same sense).
      {"list_models", {"fetch_remote_models", "list_roles", "test_model"}},
      {"update_settings", {"save_settings", "update_backup_settings"}},
      {"get_conversation",
       {"list_conversations", "get_conversation_stats", "get_conversation_snapshot"}},
      // A plugin's command named without its plugin.
      {"open_url", {"plugin:opener|open_url"}},
      // Guesses with no near name.
      {"list_commands", {}},
      {"help", {}},
      {"", {}},
      {"x", {}},
      {std::string(65, 'a') + "send_message", {}},
  };
  // Expectations do not stop the loop, so one run shows each case that moved after a change to the
  // matching or to the command set, labelled with the text that was asked for.
  for (const auto& c : cases) {
    EXPECT_EQ(nearest_commands(c.asked, names), c.offered) << c.asked;
  }
  // The remaining checks cover the wording for zero, two, three and one suggestion. With none, the
  // sentence ends after "not found", with no question and no final punctuation.
  EXPECT_EQ(command_not_found_text("list_commands", "list_commands", names),
            "Command list_commands not found");
  // Two names are joined by "or" alone, without a comma, and the question mark closes the whole
  // message.
  EXPECT_EQ(command_not_found_text("send_mesage", "send_mesage", names),
            "Command send_mesage not found; did you mean send_message or send_system_message?");
  // With three names a comma separates the first two and "or" stands before the last, with no
  // comma in front of it. The names keep the order in which nearest_commands gave them.
  EXPECT_EQ(command_not_found_text("list_conversation", "list_conversation", names),
            "Command list_conversation not found; did you mean list_conversations, "
            "list_archived_conversations or list_conversation_categories?");
  // A single name needs no joining word. The message repeats the caller's own spelling, capital
  // included, while the suggestion shows the registered one, so the difference is visible to the
  // reader.
  EXPECT_EQ(command_not_found_text("Send_message", "Send_message", names),
            "Command Send_message not found; did you mean send_message?");
}

}  // namespace
}  // namespace tarsk::app
