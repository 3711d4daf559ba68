#pragma once

// The gateway commands:
//   start_gateway, stop_gateway, get_gateway_status, generate_self_signed_cert
//     (the gateway's record, `gateway::GatewayService`, registered at start-up);
//   list_gateway_keys, create_gateway_key (`name`), toggle_gateway_key (`id`,
//     `enabled`), delete_gateway_key (`id`), decrypt_gateway_key (`id`);
//   get_program_policies, save_program_policy (`input`),
//     delete_program_policy (`id`);
//   list_gateway_templates, copy_gateway_template (`templateId`).
// Action commands answer null. A plain gateway key leaves the program only
// in the answers of create_gateway_key and decrypt_gateway_key; it is never
// logged.

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> gateway_commands();

}  // namespace tarsk::app
