#include "core/types/conversation/conversation.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unordered_set>
#include <utility>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"

namespace tarsk::core {
namespace {

namespace json = base::json;
using Json = base::json::Json;
using json::optional_f32_json;
using json::optional_json;

constexpr std::string_view kCorruptedPreferenceJson =
    "conversation preference JSON is invalid; database contents are corrupted";

template <typename Enum, std::size_t N>
std::optional<Enum> match_name(std::string_view text,
                               const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<Enum>(i);
  return std::nullopt;
}

Json string_list_json(const std::vector<std::string>& list) {
  Json array = Json::array();
  for (const auto& item : list) array.push_back(item);
  return array;
}

}  // namespace

std::optional<ContextStrategy> parse_context_strategy(std::string_view text) {
  return match_name<ContextStrategy>(text, kContextStrategyNames);
}

std::optional<MultiModelDisplayMode> parse_multi_model_display_mode(std::string_view text) {
  return match_name<MultiModelDisplayMode>(text, kMultiModelDisplayModeNames);
}

std::optional<MultiModelContinuationMode> parse_multi_model_continuation_mode(
    std::string_view text) {
  return match_name<MultiModelContinuationMode>(text, kMultiModelContinuationModeNames);
}

Result<std::optional<std::uint32_t>> read_stored_limit(std::string_view column,
                                                       std::optional<std::int32_t> stored) {
  if (!stored) return std::optional<std::uint32_t>();
  if (*stored < 0)
    return std::unexpected(CoreError::validation(
        fmt::format("Invalid negative {} value in the conversations table: {}", column, *stored)));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*stored));
}

std::string encode_preference_json(const std::vector<std::string>& ids) {
  return json::compact(string_list_json(ids));
}

Result<std::vector<std::string>> decode_preference_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(CoreError::database(std::string(kCorruptedPreferenceJson)));
  auto list = json::read_string_list(*parsed);
  if (!list) return std::unexpected(CoreError::database(std::string(kCorruptedPreferenceJson)));
  return std::move(*list);
}

Result<void> validate_multi_model_targets(const std::vector<MultiModelTarget>& targets) {
  // Entry by entry: the first bad entry decides, whichever its fault.
  std::unordered_set<std::string> seen;
  for (const auto& target : targets) {
    if (base::unicode::trim_white_space(target.provider_id).empty() ||
        base::unicode::trim_white_space(target.model_id).empty())
      return std::unexpected(
          CoreError::validation("multi_model_targets entries require providerId and modelId"));
    if (!seen.insert(target.provider_id + ":" + target.model_id).second)
      return std::unexpected(CoreError::validation(
          "multi_model_targets must not contain duplicate provider/model pairs"));
  }
  return {};
}

json::ReadResult<MultiModelTarget> read_multi_model_target(const Json& value) {
  static constexpr auto kTable = json::record_table<MultiModelTarget>(
      "MultiModelTarget",
      {
          json::member<&MultiModelTarget::provider_id, json::read_string>({"providerId", true}),
          json::member<&MultiModelTarget::model_id, json::read_string>({"modelId", true}),
          json::member<&MultiModelTarget::thinking_level, json::read_optional_string>(
              {"thinkingLevel"}),
      });
  return kTable.read(value);
}

json::ReadResult<std::vector<MultiModelTarget>> parse_multi_model_targets(std::string_view text) {
  const Json root = TRY(json::parse(text));
  return json::read_list(root, read_multi_model_target);
}

Json multi_model_target_json(const MultiModelTarget& target) {
  Json object = Json::object();
  object["providerId"] = target.provider_id;
  object["modelId"] = target.model_id;
  if (target.thinking_level) object["thinkingLevel"] = optional_json(*target.thinking_level);
  return object;
}

std::string write_multi_model_target(const MultiModelTarget& target) {
  return json::compact(multi_model_target_json(target));
}

Result<std::string> serialize_multi_model_targets(const std::vector<MultiModelTarget>& targets) {
  TRY(validate_multi_model_targets(targets));
  Json array = Json::array();
  for (const auto& target : targets) array.push_back(multi_model_target_json(target));
  return json::compact(array);
}

std::optional<std::string> context_strategy_text(std::optional<ContextStrategy> strategy) {
  if (!strategy) return std::nullopt;
  return std::string(as_str(*strategy));
}

std::optional<std::string> display_mode_text(std::optional<MultiModelDisplayMode> mode) {
  if (!mode) return std::nullopt;
  return std::string(as_str(*mode));
}

Json conversation_to_json(const Conversation& c) {
  Json out = Json::object();
  out["id"] = c.id;
  out["title"] = c.title;
  out["model_id"] = c.model_id;
  out["provider_id"] = c.provider_id;
  out["system_prompt"] = optional_json(c.system_prompt);
  out["temperature"] = optional_f32_json(c.temperature);
  out["max_tokens"] = optional_json(c.max_tokens);
  out["top_p"] = optional_f32_json(c.top_p);
  out["frequency_penalty"] = optional_f32_json(c.frequency_penalty);
  out["search_enabled"] = c.search_enabled;
  out["search_provider_id"] = optional_json(c.search_provider_id);
  out["thinking_budget"] = optional_json(c.thinking_budget);
  out["thinking_level"] = optional_json(c.thinking_level);
  out["enabled_mcp_server_ids"] = string_list_json(c.enabled_mcp_server_ids);
  out["enabled_knowledge_base_ids"] = string_list_json(c.enabled_knowledge_base_ids);
  out["enabled_memory_namespace_ids"] = string_list_json(c.enabled_memory_namespace_ids);
  out["message_count"] = c.message_count;
  out["is_pinned"] = c.is_pinned;
  out["is_archived"] = c.is_archived;
  out["context_compression"] = c.context_compression;
  out["context_strategy_override"] =
      optional_json(context_strategy_text(c.context_strategy_override));
  out["context_message_limit"] = optional_json(c.context_message_limit);
  out["compression_keep_last_n"] = optional_json(c.compression_keep_last_n);
  out["multi_model_display_mode_override"] =
      optional_json(display_mode_text(c.multi_model_display_mode_override));
  Json targets = Json::array();
  for (const auto& target : c.multi_model_targets)
    targets.push_back(multi_model_target_json(target));
  out["multi_model_targets"] = std::move(targets);
  out["multi_model_continuation_mode"] = std::string(as_str(c.multi_model_continuation_mode));
  out["category_id"] = optional_json(c.category_id);
  out["parent_conversation_id"] = optional_json(c.parent_conversation_id);
  out["sort_order"] = c.sort_order;
  out["mode"] = c.mode;
  out["tab_pin_order"] = optional_json(c.tab_pin_order);
  out["created_at"] = c.created_at;
  out["updated_at"] = c.updated_at;
  return out;
}

}  // namespace tarsk::core
