#include "app/commands/gateway/gateway_commands.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "app/state/app_state.hpp"
#include "base/result.hpp"
#include "core/repo/gateway/gateway_key_repo.hpp"
#include "core/repo/gateway/program_policy_repo.hpp"
#include "gateway/gateway_control.hpp"
#include "gateway/self_signed_cert.hpp"

namespace tarsk::app {
namespace {

using gateway::GatewayService;

// ---- the server

CommandResult start_gateway(CommandContext& ctx) {
  auto service = TRY(ctx.state<GatewayService>());
  TRY(service->start());
  return Json(nullptr);
}

CommandResult stop_gateway(CommandContext& ctx) {
  auto service = TRY(ctx.state<GatewayService>());
  service->stop();
  return Json(nullptr);
}

CommandResult get_gateway_status(CommandContext& ctx) {
  auto service = TRY(ctx.state<GatewayService>());
  const gateway::GatewayStatus status = TRY(service->status());
  return status.to_json();
}

CommandResult generate_self_signed_cert(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const auto paths = TRY(gateway::generate_self_signed_cert(state->app_dir, state->db));
  return paths.to_json();
}

// ---- keys

CommandResult list_gateway_keys(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const auto keys = TRY(core::list_gateway_keys(state->db));
  Json list = Json::array();
  for (const auto& key : keys) list.push_back(key.to_json());
  return list;
}

CommandResult create_gateway_key(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string name = TRY(ctx.string("name"));
  const auto created = TRY(core::create_gateway_key(state->db, state->master_key, name));
  Json answer = Json::object();
  answer["gateway_key"] = created.gateway_key.to_json();
  answer["plain_key"] = created.plain_key;
  return answer;
}

CommandResult toggle_gateway_key(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("id"));
  const bool enabled = TRY(ctx.boolean("enabled"));
  TRY(core::toggle_gateway_key(state->db, id, enabled));
  return Json(nullptr);
}

CommandResult delete_gateway_key(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("id"));
  TRY(core::delete_gateway_key(state->db, id));
  return Json(nullptr);
}

CommandResult decrypt_gateway_key(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("id"));
  const std::string plain = TRY(core::decrypt_stored_gateway_key(state->db, state->master_key, id));
  return Json(plain);
}

// ---- program policies

CommandResult get_program_policies(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const auto policies = TRY(core::list_program_policies(state->db));
  Json list = Json::array();
  for (const auto& policy : policies) list.push_back(policy.to_json());
  return list;
}

CommandResult save_program_policy(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const auto input = TRY(ctx.read("input", core::SaveProgramPolicyInput::from_json));
  const auto policy = TRY(core::save_program_policy(state->db, input));
  return policy.to_json();
}

CommandResult delete_program_policy(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("id"));
  TRY(core::delete_program_policy(state->db, id));
  return Json(nullptr);
}

// ---- client templates

struct GatewayTemplate {
  std::string_view id;
  std::string_view name;
  std::string_view format;
  std::string_view content;
  std::string_view copy_hint;
};

constexpr GatewayTemplate kGatewayTemplates[] = {
    {"cursor", "Cursor", "json",
     "{\n  \"openai.apiKey\": \"YOUR_KEY\",\n  \"openai.apiBaseUrl\": "
     "\"http://localhost:8080/v1\"\n}",
     "Add to Cursor User settings.json"},
    {"vscode", "VS Code Continue", "json",
     "{\n  \"models\": [{\n    \"title\": \"Tarsk Gateway\",\n    \"provider\": \"openai\",\n    "
     "\"apiBase\": \"http://localhost:8080/v1\",\n    \"apiKey\": \"YOUR_KEY\"\n  }]\n}",
     "Add to ~/.continue/config.json"},
    {"claude_code", "Claude Code", "markdown",
     "export ANTHROPIC_AUTH_TOKEN=\"YOUR_KEY\"\nexport "
     "ANTHROPIC_BASE_URL=\"http://localhost:8080/v1\"",
     "Add to your shell profile (~/.bashrc or ~/.zshrc)"},
    {"openai_compatible", "OpenAI Compatible", "json",
     "{\n  \"api_key\": \"YOUR_KEY\",\n  \"base_url\": \"http://localhost:8080/v1\",\n  "
     "\"model\": \"gpt-4\"\n}",
     "Use these settings in any OpenAI-compatible client"},
};

CommandResult list_gateway_templates(CommandContext&) {
  Json list = Json::array();
  for (const auto& entry : kGatewayTemplates) {
    Json item = Json::object();
    item["id"] = entry.id;
    item["name"] = entry.name;
    item["target"] = entry.id;
    item["format"] = entry.format;
    item["content"] = entry.content;
    item["copyHint"] = entry.copy_hint;
    list.push_back(std::move(item));
  }
  return list;
}

CommandResult copy_gateway_template(CommandContext& ctx) {
  const std::string id = TRY(ctx.string("templateId"));
  for (const auto& entry : kGatewayTemplates) {
    if (entry.id == id) return Json(entry.content);
  }
  return std::unexpected(CommandError("Template '" + id + "' not found"));
}

}  // namespace

std::vector<CommandSpec> gateway_commands() {
  return {
      task_command("start_gateway", start_gateway),
      task_command("stop_gateway", stop_gateway),
      task_command("get_gateway_status", get_gateway_status),
      task_command("generate_self_signed_cert", generate_self_signed_cert),
      task_command("list_gateway_keys", list_gateway_keys),
      task_command("create_gateway_key", create_gateway_key),
      task_command("toggle_gateway_key", toggle_gateway_key),
      task_command("delete_gateway_key", delete_gateway_key),
      task_command("decrypt_gateway_key", decrypt_gateway_key),
      task_command("get_program_policies", get_program_policies),
      task_command("save_program_policy", save_program_policy),
      task_command("delete_program_policy", delete_program_policy),
      task_command("list_gateway_templates", list_gateway_templates),
      task_command("copy_gateway_template", copy_gateway_template),
  };
}

}  // namespace tarsk::app
