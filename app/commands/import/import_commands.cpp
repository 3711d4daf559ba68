#include "app/commands/import/import_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/state/app_state.hpp"
#include "base/result.hpp"
#include "core/repo/import/chatgpt_export_import.hpp"
#include "core/storage_paths.hpp"

namespace tarsk::app {
namespace {

CommandResult import_chatgpt_export(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string path = TRY(ctx.string("path"));
  const auto root = TRY(core::documents_root());
  const auto summary = TRY(core::import_chatgpt_export_work(state->db, root, path));
  return core::import_summary_to_json(summary);
}

}  // namespace

std::vector<CommandSpec> import_commands() {
  return {
      task_command("import_chatgpt_export", import_chatgpt_export),
  };
}

}  // namespace tarsk::app
