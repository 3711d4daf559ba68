#pragma once

// The conversation as the store hands it to its callers, built from one row
// of `conversations` (core/entity/conversation_conversion.hpp); the text
// forms of its preference values; the stored JSON of its enabled-source lists
// and multi-model targets; and its JSON form for the interface (33 snake_case
// keys in a fixed order, no key left out).
//
//   std::string json = base::json::compact(conversation_to_json(conversation));

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "core/error.hpp"
#include "core/types/settings/app_settings.hpp"

namespace tarsk::base::json {
class JsonTextWriter;
}

namespace tarsk::core {

// A value with three states: absent (`std::nullopt`), null (an engaged outer
// optional holding an empty inner one) or set. Used where "leave as it is"
// and "clear" must stay apart.
template <typename T>
using Tristate = std::optional<std::optional<T>>;

// `ContextStrategy` and its texts come with the settings record.
enum class MultiModelDisplayMode { tabs, side_by_side, stacked };
enum class MultiModelContinuationMode { selected, per_model };

inline constexpr std::array<std::string_view, 3> kMultiModelDisplayModeNames = {
    "tabs", "side-by-side", "stacked"};
inline constexpr std::array<std::string_view, 2> kMultiModelContinuationModeNames = {"selected",
                                                                                     "per_model"};

constexpr std::string_view as_str(MultiModelDisplayMode v) {
  return kMultiModelDisplayModeNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view as_str(MultiModelContinuationMode v) {
  return kMultiModelContinuationModeNames[static_cast<std::size_t>(v)];
}

// Exact, case-sensitive matches of the texts above; none for any other text.
std::optional<ContextStrategy> parse_context_strategy(std::string_view text);
std::optional<MultiModelDisplayMode> parse_multi_model_display_mode(std::string_view text);
std::optional<MultiModelContinuationMode> parse_multi_model_continuation_mode(
    std::string_view text);

// One provider and model of a multi-model run. JSON keys `providerId`,
// `modelId`, `thinkingLevel`; the level keeps its three states through
// storage and sending: absent is left out, null is written as null.
struct MultiModelTarget {
  std::string provider_id;
  std::string model_id;
  Tristate<std::string> thinking_level;
  bool operator==(const MultiModelTarget&) const = default;
};

struct Conversation {
  std::string id;
  std::string title;
  std::string model_id;
  std::string provider_id;
  std::optional<std::string> system_prompt;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> top_p;
  std::optional<float> frequency_penalty;
  bool search_enabled = false;
  std::optional<std::string> search_provider_id;
  std::optional<std::int64_t> thinking_budget;
  std::optional<std::string> thinking_level;
  std::vector<std::string> enabled_mcp_server_ids;
  std::vector<std::string> enabled_knowledge_base_ids;
  std::vector<std::string> enabled_memory_namespace_ids;
  std::uint32_t message_count = 0;
  bool is_pinned = false;
  bool is_archived = false;
  // True exactly when the effective context strategy is smart_summary (kept
  // so by the update).
  bool context_compression = false;
  // Takes the place of the `default_context_strategy` setting when set.
  std::optional<ContextStrategy> context_strategy_override;
  // The most history messages sent with a turn.
  std::optional<std::uint32_t> context_message_limit;
  // Most recent messages left out of a summary.
  std::optional<std::uint32_t> compression_keep_last_n;
  std::optional<MultiModelDisplayMode> multi_model_display_mode_override;
  std::vector<MultiModelTarget> multi_model_targets;
  MultiModelContinuationMode multi_model_continuation_mode = MultiModelContinuationMode::selected;
  std::optional<std::string> category_id;             // none: uncategorised
  std::optional<std::string> parent_conversation_id;  // set for child conversations
  std::int32_t sort_order = 0;                        // position in its container
  std::string mode;
  std::optional<std::int32_t> tab_pin_order;  // none: the tab is not pinned
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const Conversation&) const = default;
};

// The check of `context_message_limit` and `compression_keep_last_n`: NULL
// gives none, 0 or more the value, a negative value the Validation error
// "Invalid negative {column} value in the conversations table: {value}".
Result<std::optional<std::uint32_t>> read_stored_limit(std::string_view column,
                                                       std::optional<std::int32_t> stored);

// A list of ids as a compact JSON array ("[]" when empty).
std::string encode_preference_json(const std::vector<std::string>& ids);
// The list of a stored id-list column; Database error "conversation
// preference JSON is invalid; database contents are corrupted" for text that
// is not a JSON array of strings.
Result<std::vector<std::string>> decode_preference_json(std::string_view text);

// Every entry has a provider id and a model id that are not blank, and no two
// entries share "provider:model" (ids compared as given). Entries are checked
// in order and the first bad one decides: Validation errors
// "multi_model_targets entries require providerId and modelId" and
// "multi_model_targets must not contain duplicate provider/model pairs".
Result<void> validate_multi_model_targets(const std::vector<MultiModelTarget>& targets);

// Reads one target: an object (keys in any order, unknown keys ignored,
// repeated keys and a missing `providerId` or `modelId` refused) or an array
// of two or three elements (provider, model, optional level).
base::json::ReadResult<MultiModelTarget> read_multi_model_target(const base::json::Json& value);
// Reads the text of a target array (white space around it allowed).
base::json::ReadResult<std::vector<MultiModelTarget>> parse_multi_model_targets(
    std::string_view text);

// The JSON object of one target: `providerId`, `modelId`, then
// `thinkingLevel` unless the level is absent.
base::json::Json multi_model_target_json(const MultiModelTarget& target);
// That object as compact text.
std::string write_multi_model_target(const MultiModelTarget& target);
// validate_multi_model_targets, then the compact JSON array of the targets.
Result<std::string> serialize_multi_model_targets(const std::vector<MultiModelTarget>& targets);

// The stored texts of the preference values; none gives none (NULL).
std::optional<std::string> context_strategy_text(std::optional<ContextStrategy> strategy);
std::optional<std::string> display_mode_text(std::optional<MultiModelDisplayMode> mode);

// The record as the interface receives it: all 33 keys in field order, null
// for a field without a value; floats in their shortest 32-bit form (0.7).
base::json::Json conversation_to_json(const Conversation& conversation);
// The same object written as compact text (the bytes `compact` gives for
// conversation_to_json), without building the tree.
void write_conversation_json(const Conversation& conversation, base::json::JsonTextWriter& out);
// A list of them as one compact JSON array.
std::string conversation_list_json_text(std::span<const Conversation> conversations);
// The same array for records handed over one by one: `each` calls the
// function it is given once per record, in order; its failure is returned.
// `expected` records (about) are made room for at once.
Result<std::string> conversation_list_json_text(
    const std::function<Result<void>(const std::function<void(Conversation&&)>&)>& each,
    std::size_t expected);

}  // namespace tarsk::core
