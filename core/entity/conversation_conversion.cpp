/*
 * Builds conversation records from stored rows. conversation_from_model does the work: it first
 * parses and checks the fields that can be refused, then moves the plain ones across.
 * readable_conversation wraps it and turns a failure into a logged warning and an empty result,
 * and conversations_from_models applies that wrapper to a list, so a bad row costs only itself.
 */
#include "core/entity/conversation_conversion.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/result.hpp"

namespace tarsk::core {
namespace {

constexpr std::string_view kLogTarget = "tarsk_core::repo::conversation";

// Round to nearest; beyond the float range, infinity of the same sign (a
// plain narrowing of such a double is undefined).
float narrow_to_float(double value) {
  // Halfway between the largest float, 0x1.fffffep127, and 2^128. From here on, rounding to
  // nearest gives infinity: 3.5e38 becomes infinity, while 3.4e38 is still converted by the cast.
  constexpr double kOverflow = 0x1.ffffffp127;
  // NaN and the infinities skip this branch, as the cast below carries them over unchanged.
  if (std::isfinite(value) && std::fabs(value) >= kOverflow)
    return std::signbit(value) ? -std::numeric_limits<float>::infinity()
                               : std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

// None stays none, so an unset parameter remains distinct from a stored 0.
std::optional<float> narrow(const std::optional<double>& value) {
  if (!value) return std::nullopt;
  return narrow_to_float(*value);
}

}  // namespace

Result<Conversation> conversation_from_model(ConversationRow row) {
  Conversation c;

  // Absent text means no override and is not parsed. Text that is present but unknown refuses the
  // row, so a stored override is not silently dropped.
  if (row.context_strategy_override) {
    c.context_strategy_override = parse_context_strategy(*row.context_strategy_override);
    if (!c.context_strategy_override)
      return std::unexpected(
          CoreError::validation("unsupported context strategy: " + *row.context_strategy_override));
  }
  // TRY leaves the function with the error at once, so the order of these statements decides which
  // problem of a row with several is reported.
  c.context_message_limit =
      TRY(read_stored_limit("context_message_limit", row.context_message_limit));
  c.compression_keep_last_n =
      TRY(read_stored_limit("compression_keep_last_n", row.compression_keep_last_n));
  if (row.multi_model_display_mode_override) {
    c.multi_model_display_mode_override =
        parse_multi_model_display_mode(*row.multi_model_display_mode_override);
    if (!c.multi_model_display_mode_override)
      return std::unexpected(CoreError::validation("unsupported multi-model display mode: " +
                                                   *row.multi_model_display_mode_override));
  }
  // The column is required text, so the parser runs for every row. Its message is wrapped to name
  // the column at fault.
  auto targets = parse_multi_model_targets(row.multi_model_targets_json);
  if (!targets)
    return std::unexpected(CoreError::validation(
        "Invalid multi_model_targets_json in the conversations table: " + targets.error().message));
  // Well-formed JSON is not enough: the parsed list must also pass this check before it enters the
  // record.
  TRY(validate_multi_model_targets(*targets));
  c.multi_model_targets = std::move(*targets);
  auto continuation = parse_multi_model_continuation_mode(row.multi_model_continuation_mode);
  if (!continuation)
    return std::unexpected(CoreError::validation("unsupported multi-model continuation mode: " +
                                                 row.multi_model_continuation_mode));
  c.multi_model_continuation_mode = *continuation;
  c.enabled_mcp_server_ids = TRY(decode_preference_json(row.enabled_mcp_server_ids));
  c.enabled_knowledge_base_ids = TRY(decode_preference_json(row.enabled_knowledge_base_ids));
  c.enabled_memory_namespace_ids = TRY(decode_preference_json(row.enabled_memory_namespace_ids));

  // Nothing below can fail. The moves wait until here because the error texts above still read the
  // row's strings. The row's workspace_snapshot_json, active_branch_id, active_artifact_id and
  // research_mode are not carried into the record.
  c.id = std::move(row.id);
  c.title = std::move(row.title);
  c.model_id = std::move(row.model_id);
  c.provider_id = std::move(row.provider_id);
  c.system_prompt = std::move(row.system_prompt);
  c.temperature = narrow(row.temperature);
  // Reduced modulo 2^32: a stored 4294967300 becomes 4.
  if (row.max_tokens) c.max_tokens = static_cast<std::uint32_t>(*row.max_tokens);
  c.top_p = narrow(row.top_p);
  c.frequency_penalty = narrow(row.frequency_penalty);
  c.search_enabled = row.search_enabled != 0;
  c.search_provider_id = std::move(row.search_provider_id);
  c.thinking_budget = row.thinking_budget;
  c.thinking_level = std::move(row.thinking_level);
  c.message_count = static_cast<std::uint32_t>(row.message_count);
  c.is_pinned = row.is_pinned != 0;
  c.is_archived = row.is_archived != 0;
  c.context_compression = row.context_compression != 0;
  c.category_id = std::move(row.category_id);
  c.parent_conversation_id = std::move(row.parent_conversation_id);
  c.sort_order = row.sort_order;
  c.mode = std::move(row.mode);
  c.tab_pin_order = row.tab_pin_order;
  c.created_at = row.created_at;
  c.updated_at = row.updated_at;
  return c;
}

std::optional<Conversation> readable_conversation(ConversationRow row) {
  // Copied before the row is moved away on the next line, because the warning needs it after the
  // conversion has consumed the row.
  std::string id = row.id;
  auto conversation = conversation_from_model(std::move(row));
  if (!conversation) {
    base::log::warn(kLogTarget, "skipping unreadable conversation {}: {}", id,
                    conversation.error().display());
    return std::nullopt;
  }
  return std::move(*conversation);
}

std::vector<Conversation> conversations_from_models(std::vector<ConversationRow> rows) {
  std::vector<Conversation> conversations;
  conversations.reserve(rows.size());
  for (auto& row : rows) {
    // Skipped rows leave no gap, so the result can be shorter than the input and positions in the
    // two lists need not match.
    if (auto conversation = readable_conversation(std::move(row)))
      conversations.push_back(std::move(*conversation));
  }
  return conversations;
}

}  // namespace tarsk::core
