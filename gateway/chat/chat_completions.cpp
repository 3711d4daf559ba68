#include "gateway/chat/chat_completions.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <variant>

#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/redact.hpp"
#include "base/unicode.hpp"
#include "core/crypto.hpp"
#include "core/repo/gateway/gateway_traffic_repo.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/repo/settings_store.hpp"
#include "gateway/chat/gateway_api_error.hpp"
#include "gateway/chat/request_extraction.hpp"
#include "gateway/chat/upstream_selection.hpp"
#include "providers/registry.hpp"
#include "providers/request_context.hpp"

namespace tarsk::gateway {
namespace {

constexpr std::string_view kHandlersTarget = "tarsk_gateway::handlers";
constexpr std::string_view kChatPath = "/v1/chat/completions";

// "empty reply from server": the upstream closed the connection without
// answering (the HTTP engine's text for a call that got no answer byte,
// including one it did not send again on a fresh connection).
constexpr std::array<std::string_view, 22> kRetryMarkers = {"429",
                                                            "408",
                                                            "500",
                                                            "502",
                                                            "503",
                                                            "504",
                                                            "timeout",
                                                            "timed out",
                                                            "connection",
                                                            "connect",
                                                            "reset",
                                                            "refused",
                                                            "unavailable",
                                                            "rate limit",
                                                            "rate_limit",
                                                            "overloaded",
                                                            "temporarily",
                                                            "bad gateway",
                                                            "gateway timeout",
                                                            "no active api key",
                                                            "no active key",
                                                            "empty reply from server"};

bool serves_chat_completions(core::ProviderType type) {
  const std::string_view key = type.as_str();
  return key == "openai" || key == "deepseek" || key == "xai" || key == "glm" ||
         key == "siliconflow" || key == "custom";
}

const providers::ProviderRegistry& registry_of(const GatewayState& state) {
  if (state.registry) return *state.registry;
  static const providers::ProviderRegistry fallback;
  return fallback;
}

void write_tool_calls(base::json::JsonTextWriter& out, const std::vector<core::ToolCall>& calls,
                      bool with_index) {
  out.begin_array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    out.begin_object();
    if (with_index) {
      out.key("index");
      out.number_unsigned(i);
    }
    out.key("id");
    out.string(calls[i].id);
    out.key("type");
    out.string(calls[i].type);
    out.key("function");
    out.begin_object();
    out.key("name");
    out.string(calls[i].function.name);
    out.key("arguments");
    out.string(calls[i].function.arguments);
    out.end_object();
    out.end_object();
  }
  out.end_array();
}

void write_usage(base::json::JsonTextWriter& out, const core::TokenUsage& usage) {
  out.begin_object();
  out.key("prompt_tokens");
  out.number_unsigned(usage.prompt_tokens);
  out.key("completion_tokens");
  out.number_unsigned(usage.completion_tokens);
  out.key("total_tokens");
  out.number_unsigned(usage.total_tokens);
  out.end_object();
}

void write_assistant_role(base::json::JsonTextWriter& out) {
  out.key("role");
  out.string("assistant");
}

std::int32_t clamp_tokens(std::uint32_t tokens) {
  return static_cast<std::int32_t>(std::min<std::uint32_t>(tokens, INT32_MAX));
}

// One attempt's outcome, as the loop needs it.
struct AttemptFailure {
  std::string message;
  bool retryable = false;
};

// Waits for the first item of a stream, looking at the client between
// slices; none when the client went away first.
std::optional<providers::ChunkItem> first_item(providers::ChunkStream& stream,
                                               const std::stop_token& client_gone) {
  for (;;) {
    auto next = stream.next(providers::StreamClock::now() + std::chrono::milliseconds(100));
    if (next.kind == providers::ChunkStream::Next::Kind::Item) return std::move(*next.item);
    if (next.kind == providers::ChunkStream::Next::Kind::End) {
      return providers::ChunkItem(
          std::unexpected(providers::stream_ended_without_terminal_error()));
    }
    if (client_gone.stop_requested()) return std::nullopt;
  }
}

}  // namespace

bool is_retryable_upstream_error(std::string_view text) {
  const std::string lower = base::unicode::unicode_lower(text);
  for (std::string_view marker : kRetryMarkers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::int32_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(ms, 0, INT32_MAX));
}

std::string chat_completion_body(const providers::ChatResponse& answer) {
  const bool has_tool_calls = answer.tool_calls && !answer.tool_calls->empty();
  base::json::JsonTextWriter out;
  out.begin_object();
  out.key("id");
  out.string(answer.id);
  out.key("object");
  out.string("chat.completion");
  out.key("model");
  out.string(answer.model);
  out.key("choices");
  out.begin_array();
  out.begin_object();
  out.key("index");
  out.number_unsigned(0);
  out.key("message");
  out.begin_object();
  out.key("role");
  out.string("assistant");
  out.key("content");
  out.string(answer.content);
  if (answer.thinking && !answer.thinking->empty()) {
    out.key("reasoning_content");
    out.string(*answer.thinking);
  }
  if (has_tool_calls) {
    out.key("tool_calls");
    write_tool_calls(out, *answer.tool_calls, false);
  }
  out.end_object();
  out.key("finish_reason");
  out.string(has_tool_calls ? "tool_calls" : "stop");
  out.end_object();
  out.end_array();
  out.key("usage");
  write_usage(out, answer.usage);
  out.end_object();
  return out.take();
}

std::string stream_content_payload(std::string_view model_id, const core::ChatStreamChunk& chunk,
                                   bool first) {
  const bool content = chunk.content && !chunk.content->empty();
  const bool thinking = chunk.thinking && !chunk.thinking->empty();
  const bool tools = chunk.tool_calls && !chunk.tool_calls->empty();
  if (!content && !thinking && !tools) return {};
  base::json::JsonTextWriter out;
  out.begin_object();
  out.key("id");
  out.string("chatcmpl-gateway");
  out.key("object");
  out.string("chat.completion.chunk");
  out.key("model");
  out.string(model_id);
  out.key("choices");
  out.begin_array();
  out.begin_object();
  out.key("index");
  out.number_unsigned(0);
  out.key("delta");
  out.begin_object();
  if (first) write_assistant_role(out);
  if (content) {
    out.key("content");
    out.string(*chunk.content);
  }
  if (thinking) {
    out.key("reasoning_content");
    out.string(*chunk.thinking);
  }
  if (tools) {
    out.key("tool_calls");
    write_tool_calls(out, *chunk.tool_calls, true);
  }
  out.end_object();
  out.key("finish_reason");
  out.null();
  out.end_object();
  out.end_array();
  out.end_object();
  return out.take();
}

std::string stream_final_payload(std::string_view model_id, std::string_view finish_reason,
                                 const core::TokenUsage& usage, bool first) {
  base::json::JsonTextWriter out;
  out.begin_object();
  out.key("id");
  out.string("chatcmpl-gateway");
  out.key("object");
  out.string("chat.completion.chunk");
  out.key("model");
  out.string(model_id);
  out.key("choices");
  out.begin_array();
  out.begin_object();
  out.key("index");
  out.number_unsigned(0);
  out.key("delta");
  out.begin_object();
  if (first) write_assistant_role(out);
  out.end_object();
  out.key("finish_reason");
  out.string(finish_reason);
  out.end_object();
  out.end_array();
  out.key("usage");
  write_usage(out, usage);
  out.end_object();
  return out.take();
}

std::string stream_error_payload(std::string_view message) {
  base::json::JsonTextWriter out;
  out.begin_object();
  out.key("error");
  out.begin_object();
  out.key("message");
  out.string(message);
  out.end_object();
  out.end_object();
  return out.take();
}

GatewayResponse chat_completions_route(const GatewayState& state, GatewayRequest& request) {
  auto extracted = extract_chat_request(request);
  if (auto* refusal = std::get_if<GatewayResponse>(&extracted)) return std::move(*refusal);
  return handle_chat_completions(state, *request.key,
                                 std::move(std::get<core::ChatRequest>(extracted)), request.stop);
}

GatewayResponse handle_chat_completions(const GatewayState& state, const AuthenticatedKey& key,
                                        core::ChatRequest request, std::stop_token client_gone) {
  const auto start = std::chrono::steady_clock::now();
  auto listed = core::list_stored_provider_configs(state.db);
  if (!listed) return gateway_api_error(500, listed.error().display());
  std::vector<core::ProviderConfig> providers;
  for (auto& provider : *listed) {
    if (serves_chat_completions(provider.provider_type)) providers.push_back(std::move(provider));
  }
  const ProviderSlugMap slugs = build_provider_slug_map(providers);
  const ModelReference reference = parse_model_reference(request.model, slug_set(slugs));
  const core::AppSettings settings = core::load_settings_or_default(state.db);
  auto resolved =
      resolve_upstream_targets(providers, slugs, reference, settings.gateway_auto_model_routing);
  if (auto* refusal = std::get_if<GatewayResponse>(&resolved)) return std::move(*refusal);
  const auto& targets = std::get<std::vector<UpstreamTarget>>(resolved);

  const providers::ProviderRegistry& registry = registry_of(state);
  const bool single_attempt =
      reference.provider_slug || targets.size() < 2 || !settings.gateway_auto_model_routing;
  std::string last_error;
  std::size_t attempt = 0;
  for (const UpstreamTarget& target : targets) {
    ++attempt;
    const core::ProviderConfig& provider = target.provider;
    auto stored_key = core::get_active_provider_key(state.db, provider.id);
    if (!stored_key) {
      mark_upstream_failed(provider.id, target.model_id);
      last_error = fmt::format("No active API key for provider '{}'", provider.name);
      if (single_attempt) return gateway_api_error(502, last_error);
      continue;
    }
    auto plain_key = core::decrypt_secret(stored_key->key_encrypted, *state.master_key);
    if (!plain_key) {
      base::log::error(kHandlersTarget, "Failed to decrypt provider key: {}",
                       plain_key.error().display());
      return gateway_api_error(500, "Internal key error");
    }
    const std::vector<std::string> secrets = providers::call_secret_texts(provider, *plain_key);
    providers::ProviderRequestContext ctx =
        providers::build_provider_request_context(provider, *plain_key, stored_key->id, settings);
    const providers::ProviderAdapter* adapter = registry.get(provider.provider_type.as_str());
    if (!adapter) adapter = registry.get("openai");
    core::ChatRequest upstream = request;
    upstream.model = target.model_id;

    if (request.stream) {
      providers::ChunkStream stream = adapter->chat_stream(ctx, std::move(upstream));
      std::optional<providers::ChunkItem> first;
      if (!single_attempt) {
        first = first_item(stream, client_gone);
        if (!first) return gateway_api_error(502, "The client went away");
        if (!first->has_value()) {
          const std::string text = base::redact_secrets(first->error().display(), secrets);
          if (is_retryable_upstream_error(text)) {
            mark_upstream_failed(provider.id, target.model_id);
            last_error = text;
            base::log::warn(
                kHandlersTarget, "{}",
                base::log::log_line("gateway auto-route stream attempt failed; trying next",
                                    {{"attempt", static_cast<std::uint64_t>(attempt)},
                                     {"provider", provider.name},
                                     {"model", target.model_id},
                                     {"error", text}}));
            continue;
          }
        }
      }
      auto channel = std::make_shared<BodyChannel>();
      channel->idle_comment = ":\n\n";
      GatewayResponse answer = GatewayResponse::streamed(200, channel);
      answer.add_header("content-type", "text/event-stream");
      answer.add_header("cache-control", "no-cache");
      ChatStreamRelay relay{
          std::move(stream), std::move(first), BodySender(channel), state.db, key.key.id,
          key.key.name,      provider.id,      target.model_id,     start,    secrets};
      auto task = [relay = std::make_shared<ChatStreamRelay>(std::move(relay))](
                      std::stop_token stop) mutable {
        run_chat_stream_relay(std::move(*relay), stop);
      };
      if (!state.executor || !state.executor->post(std::move(task))) {
        return gateway_api_error(502, "The gateway is stopping");
      }
      clear_upstream_failure(provider.id, target.model_id);
      return answer;
    }

    auto answer = adapter->chat(ctx, std::move(upstream));
    if (answer) {
      core::record_gateway_usage_and_log(
          state.db,
          {key.key.id, provider.id, target.model_id, clamp_tokens(answer->usage.prompt_tokens),
           clamp_tokens(answer->usage.completion_tokens)},
          {key.key.id, key.key.name, "POST", std::string(kChatPath), target.model_id, provider.id,
           200, elapsed_ms(start), clamp_tokens(answer->usage.prompt_tokens),
           clamp_tokens(answer->usage.completion_tokens), std::nullopt});
      GatewayResponse response = GatewayResponse::json(200, chat_completion_body(*answer));
      clear_upstream_failure(provider.id, target.model_id);
      return response;
    }
    const std::string text = base::redact_secrets(answer.error().display(), secrets);
    mark_upstream_failed(provider.id, target.model_id);
    last_error = text;
    if (single_attempt || !is_retryable_upstream_error(text)) {
      (void)core::record_gateway_request_log(
          state.db, {key.key.id, key.key.name, "POST", std::string(kChatPath), target.model_id,
                     provider.id, 502, elapsed_ms(start), 0, 0, text});
      return gateway_api_error(502, text);
    }
    base::log::warn(kHandlersTarget, "{}",
                    base::log::log_line("gateway auto-route attempt failed; trying next",
                                        {{"attempt", static_cast<std::uint64_t>(attempt)},
                                         {"provider", provider.name},
                                         {"model", target.model_id},
                                         {"error", text}}));
  }
  return gateway_api_error(502, last_error);
}

}  // namespace tarsk::gateway
