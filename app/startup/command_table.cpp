/*
 * Gathers the commands of every module into the one table and lists the names of all that can be
 * called. build_command_table first collects a list of specs from each module and then adds them
 * one by one, passing refusals to the caller or to the log. registered_command_names builds such a
 * table just for its names and appends the keys of the shell plugins' commands, which are kept in
 * a PluginCommands and not in the table.
 */
#include "app/startup/command_table.hpp"

#include "app/commands/acp/acp_config_commands.hpp"
#include "app/commands/acp/acp_interaction_commands.hpp"
#include "app/commands/acp/acp_prompt_commands.hpp"
#include "app/commands/acp/acp_registry_commands.hpp"
#include "app/commands/acp/acp_session_commands.hpp"
#include "app/commands/acp/acp_workspace_commands.hpp"
#include "app/commands/agent/agent_answers.hpp"
#include "app/commands/agent/agent_query.hpp"
#include "app/commands/agent/agent_runs.hpp"
#include "app/commands/agent/agent_session_commands.hpp"
#include "app/commands/backup/backup_commands.hpp"
#include "app/commands/backup/restore_outcome_commands.hpp"
#include "app/commands/context_sources/context_source_commands.hpp"
#include "app/commands/conversations/branch_artifact_commands.hpp"
#include "app/commands/conversations/category_commands.hpp"
#include "app/commands/conversations/compression_commands.hpp"
#include "app/commands/conversations/conversation_commands.hpp"
#include "app/commands/conversations/conversation_stream_commands.hpp"
#include "app/commands/conversations/message_version_commands.hpp"
#include "app/commands/conversations/search_query.hpp"
#include "app/commands/desktop/desktop_commands.hpp"
#include "app/commands/diagnostics/crash_report_commands.hpp"
#include "app/commands/drawing/drawing_commands.hpp"
#include "app/commands/embedding_artifact/embedding_artifact_commands.hpp"
#include "app/commands/files/attachment_file_commands.hpp"
#include "app/commands/files/files_page_commands.hpp"
#include "app/commands/files/storage_commands.hpp"
#include "app/commands/files/stored_file_commands.hpp"
#include "app/commands/gateway/cli_tool_commands.hpp"
#include "app/commands/gateway/gateway_commands.hpp"
#include "app/commands/gateway/gateway_traffic_commands.hpp"
#include "app/commands/import/import_commands.hpp"
#include "app/commands/knowledge/chunk_commands.hpp"
#include "app/commands/knowledge/index_commands.hpp"
#include "app/commands/knowledge/knowledge_commands.hpp"
#include "app/commands/mcp/mcp_commands.hpp"
#include "app/commands/memory/memory_commands.hpp"
#include "app/commands/messages/message_commands.hpp"
#include "app/commands/messages/message_reading_commands.hpp"
#include "app/commands/model_test/model_test_commands.hpp"
#include "app/commands/providers/model_commands.hpp"
#include "app/commands/providers/provider_commands.hpp"
#include "app/commands/providers/provider_import_commands.hpp"
#include "app/commands/roles/role_commands.hpp"
#include "app/commands/roles/role_marketplace_commands.hpp"
#include "app/commands/s3/s3_commands.hpp"
#include "app/commands/search/search_commands.hpp"
#include "app/commands/settings/settings_commands.hpp"
#include "app/commands/skills/skill_commands.hpp"
#include "app/commands/turns/titles.hpp"
#include "app/commands/webdav/webdav_commands.hpp"
#include "app/dispatch/plugin_commands.hpp"
#include "app/multi_model_run/multi_model_commands.hpp"
#include "app/selection_toolbar/capture_commands.hpp"
#include "app/selection_toolbar/toolbar_commands.hpp"
#include "app/selection_toolbar/toolbar_run_commands.hpp"
#include "app/startup/exit_handling.hpp"
#include "app/startup/shell_plugins.hpp"
#include "app/tray/tray_icon_commands.hpp"
#include "app/tray/tray_menu.hpp"
#include "app/window_lifecycle/conversation_popout.hpp"
#include "app/window_lifecycle/tray_lifecycle_commands.hpp"
#include "app/window_lifecycle/window_commands.hpp"
#include "base/log.hpp"

namespace tarsk::app {

// A refused spec does not stop the build. If the second of three is refused, the table holds the
// first and the third, and `problems` gains one text. The vector is appended to and not cleared,
// so what the caller already had in it stays.
CommandTable build_command_table(std::vector<std::string>* problems) {
  CommandTable table;
  // One list per module that owns commands, in the order of the modules.
  std::vector<std::vector<CommandSpec>> lists;
  // A module's commands get into the table only through a line in this block, so a new list
  // function needs its own push_back here. Nothing is added to the table until the whole block has
  // run; the specs are then offered to it in this order, and within a list in the order the module
  // gave them.
  lists.push_back(window_lifecycle_commands());
  lists.push_back(tray_menu_commands());
  lists.push_back(desktop_commands());
  lists.push_back(tray_icon_commands());
  lists.push_back(tray_lifecycle_commands());
  lists.push_back(conversation_popout_commands());
  lists.push_back(exit_commands());
  lists.push_back(crash_report_commands());
  lists.push_back(settings_commands());
  lists.push_back(acp_config_commands());
  lists.push_back(acp_registry_commands());
  lists.push_back(acp_interaction_commands());
  lists.push_back(acp_workspace_commands());
  lists.push_back(acp_session_commands());
  lists.push_back(acp_prompt_commands());
  lists.push_back(provider_commands());
  lists.push_back(model_commands());
  lists.push_back(model_test_commands());
  lists.push_back(provider_import_commands());
  lists.push_back(import_commands());
  lists.push_back(conversation_stream_commands());
  lists.push_back(multi_model_commands());
  lists.push_back(conversation_commands());
  lists.push_back(message_version_commands());
  lists.push_back(compression_commands());
  lists.push_back(title_commands());
  lists.push_back(search_query_commands());
  lists.push_back(message_commands());
  lists.push_back(message_reading_commands());
  lists.push_back(stored_file_commands());
  lists.push_back(files_page_commands());
  lists.push_back(attachment_file_commands());
  lists.push_back(storage_commands());
  lists.push_back(drawing_commands());
  lists.push_back(selection_toolbar_commands());
  lists.push_back(selection_toolbar_run_commands());
  lists.push_back(capture_commands());
  lists.push_back(mcp_commands());
  lists.push_back(knowledge_commands());
  lists.push_back(embedding_artifact_commands());
  lists.push_back(knowledge_chunk_commands());
  lists.push_back(knowledge_index_commands());
  lists.push_back(context_source_commands());
  lists.push_back(memory_commands());
  lists.push_back(search_commands());
  lists.push_back(branch_artifact_commands());
  lists.push_back(category_commands());
  lists.push_back(agent_session_commands());
  lists.push_back(agent_run_commands());
  lists.push_back(agent_answer_commands());
  lists.push_back(agent_query_commands());
  lists.push_back(gateway_commands());
  lists.push_back(gateway_traffic_commands());
  lists.push_back(cli_tool_commands());
  lists.push_back(role_commands());
  lists.push_back(backup_commands());
  lists.push_back(restore_outcome_commands());
  lists.push_back(webdav_commands());
  lists.push_back(s3_commands());
  lists.push_back(role_marketplace_commands());
  lists.push_back(skill_commands());

  for (auto& list : lists) {
    // Taken by non-const reference because the spec is moved into the table. After the loops
    // `lists` holds only moved-from specs and must not be read again.
    for (auto& spec : list) {
      // The result lives just for this if statement, which is entered only on a refusal; the error
      // text is either moved out or logged before it goes.
      if (auto added = table.add(std::move(spec)); !added) {
        // With a vector the refusals go to the caller alone and nothing is logged here; with null
        // each becomes an error line in the log. A caller that passes a vector therefore has to
        // look at it, or the refusals go unnoticed.
        if (problems != nullptr) {
          problems->push_back(std::move(added).error());
        } else {
          base::log::error("tarsk_lib", "{}", added.error());
        }
      }
    }
  }
  // Returned in either case, so a table by itself does not tell whether every spec was accepted.
  return table;
}

// Builds the full table and a plugin registry on each call and keeps neither, so the cost is that
// of a whole registration. A caller that needs the names repeatedly does better to hold on to the
// result.
std::vector<std::string> registered_command_names() {
  std::vector<std::string> names = build_command_table().names();
  PluginCommands plugins;
  // The plugin's name serves twice: it selects the commands to fetch and is what they are
  // registered under, so the two cannot drift apart.
  for (const ShellPlugin& plugin : shell_plugins()) {
    (void)plugins.add(plugin.name, shell_plugin_commands(plugin.name));
  }
  // The keys can be moved because `plugins` is local and not used again. They follow the table's
  // names as they come; nothing here sorts the joined list or removes duplicates.
  for (std::string& key : plugins.keys()) names.push_back(std::move(key));
  return names;
}

}  // namespace tarsk::app
