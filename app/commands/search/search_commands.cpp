/*
 * Answers the provider commands by passing decoded arguments to the core provider store and the
 * core search call. Each handler gets the app state first and then its arguments, and TRY ends it
 * at the first error, so the store is reached only with arguments that decoded. The two handlers
 * that search share one path: the provider is loaded together with its key, both are turned into a
 * request, and core::execute_web_search runs it. They part on a failed call, which one returns as
 * a command error and the other folds into its answer.
 */
#include "app/commands/search/search_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/state/app_state.hpp"
#include "core/repo/search_provider_store.hpp"
#include "core/search/web_search.hpp"

namespace tarsk::app {
namespace {

CommandResult list_search_providers(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  Json list = Json::array();
  for (const auto& provider : TRY(core::list_search_providers(state->db)))
    list.push_back(provider.to_json());
  return list;
}

CommandResult create_search_provider(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const auto input = TRY(ctx.read("input", core::SearchProviderInput::from_json));
  return TRY(core::create_search_provider(state->db, state->master_key, input)).to_json();
}

CommandResult update_search_provider(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("id"));
  const auto input = TRY(ctx.read("input", core::SearchProviderInput::from_json));
  return TRY(core::update_search_provider(state->db, state->master_key, id, input)).to_json();
}

CommandResult delete_search_provider(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("id"));
  TRY(core::delete_search_provider(state->db, id));
  return Json(nullptr);
}

// The store reports an unknown id as an empty optional, not as an error, so the not-found text is
// made here and is the same for a search and a test.
ArgResult<core::SearchProviderWithKey> load_provider(const AppState& state, const std::string& id) {
  auto loaded = TRY(core::load_search_provider_with_key(state.db, state.master_key, id));
  if (!loaded) return std::unexpected(CommandError(fmt::format("SearchProvider {} not found", id)));
  return std::move(*loaded);
}

core::WebSearchRequest search_request(core::SearchProviderWithKey provider, std::string query,
                                      std::int32_t limit) {
  core::WebSearchRequest request;
  request.provider_type = std::move(provider.row.provider_type);
  request.api_key = std::move(provider.api_key);
  request.query = std::move(query);
  request.endpoint = std::move(provider.row.endpoint);
  request.result_limit = limit;
  request.timeout_ms = provider.row.timeout_ms;
  return request;
}

CommandResult execute_search(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("providerId"));
  std::string query = TRY(ctx.string("query"));
  const auto max_results = TRY(ctx.optional_i32("maxResults"));
  auto provider = TRY(load_provider(*state, id));
  // Read before the provider is moved away below. A given maxResults wins even when it is 0; only
  // an absent one falls back to the stored limit.
  const std::int32_t limit = max_results.value_or(provider.row.result_limit);
  auto response =
      TRY(core::execute_web_search(search_request(std::move(provider), std::move(query), limit)));
  return response.to_json();
}

CommandResult test_search_provider(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("id"));
  auto provider = TRY(load_provider(*state, id));
  // Not wrapped in TRY: a call that fails outright, as for an unsupported provider type, has to
  // become an answer. That answer has no latencyMs, as there is no response to take it from.
  auto response = core::execute_web_search(search_request(std::move(provider), "test", 3));
  Json out = Json::object();
  if (!response) {
    out["ok"] = false;
    out["error"] = response.error().display();
    return out;
  }
  // A response may itself say `ok` false, for instance after a 401. The latency is then still
  // given, and `error` takes the place of `resultCount`.
  out["ok"] = response->ok;
  out["latencyMs"] = response->latency_ms;
  if (response->ok)
    out["resultCount"] = response->results.size();
  else
    out["error"] = response->error.value_or("");
  return out;
}

}  // namespace

std::vector<CommandSpec> search_commands() {
  return {
      task_command("list_search_providers", list_search_providers),
      task_command("create_search_provider", create_search_provider),
      task_command("update_search_provider", update_search_provider),
      task_command("delete_search_provider", delete_search_provider),
      task_command("execute_search", execute_search),
      task_command("test_search_provider", test_search_provider),
  };
}

}  // namespace tarsk::app
