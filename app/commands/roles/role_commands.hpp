#pragma once

// Roles: stored assistants (core/repo/role/role_repo.hpp). Every command is
// a task command, answers a Role (core/types/role/role.hpp) as its 20-key
// JSON object, and fails with the display text of the repository's
// CoreError unchanged. No events.
//
//   list_roles {}                  -> [Role], newest update first
//   get_role {id}                  -> Role; "Not found: Role {id}"
//   create_role {input}            -> Role as stored (CreateRoleInput, snake_case)
//   update_role {id, input}        -> Role as stored (UpdateRoleInput, snake_case)
//   delete_role {id}               -> null; "Not found: Role {id}" when no row went
//
// Ids are taken exactly as given (never trimmed).

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> role_commands();

}  // namespace tarsk::app
