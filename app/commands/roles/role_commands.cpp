/*
 * Maps the role commands onto the role repository. Handlers that take arguments read them before
 * they fetch the application state and make one repository call on its database; TRY leaves at the
 * first step that fails, so a malformed argument is reported before the database is touched. Roles
 * go back as JSON text, and role_commands pairs the handlers with their command names, as task
 * commands.
 */
#include "app/commands/roles/role_commands.hpp"

#include "app/state/app_state.hpp"
#include "base/result.hpp"
#include "core/repo/role/role_repo.hpp"

namespace tarsk::app {
namespace {

CommandResult list_roles(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const auto roles = TRY(core::role::list(state->db));
  return CommandOutput::json_text(core::roles_json_text(roles));
}

CommandResult get_role(CommandContext& ctx) {
  const std::string id = TRY(ctx.string("id"));
  auto state = TRY(ctx.app_state());
  const core::Role role = TRY(core::role::get(state->db, id));
  return CommandOutput::json_text(core::role_json_text(role));
}

CommandResult create_role(CommandContext& ctx) {
  const core::CreateRoleInput input = TRY(ctx.read("input", core::read_create_role_input));
  auto state = TRY(ctx.app_state());
  const core::Role role = TRY(core::role::create(state->db, input));
  return CommandOutput::json_text(core::role_json_text(role));
}

// Reads both arguments before the update, so an input that does not parse leaves the stored role
// as it was.
CommandResult update_role(CommandContext& ctx) {
  const std::string id = TRY(ctx.string("id"));
  const core::UpdateRoleInput input = TRY(ctx.read("input", core::read_update_role_input));
  auto state = TRY(ctx.app_state());
  const core::Role role = TRY(core::role::update(state->db, id, input));
  return CommandOutput::json_text(core::role_json_text(role));
}

CommandResult delete_role(CommandContext& ctx) {
  const std::string id = TRY(ctx.string("id"));
  auto state = TRY(ctx.app_state());
  TRY(core::role::remove(state->db, id));
  // A deletion has nothing to report, so success is the default output instead of JSON text.
  return CommandOutput();
}

}  // namespace

std::vector<CommandSpec> role_commands() {
  return {
      task_command("list_roles", list_roles),   task_command("get_role", get_role),
      task_command("create_role", create_role), task_command("update_role", update_role),
      task_command("delete_role", delete_role),
  };
}

}  // namespace tarsk::app
