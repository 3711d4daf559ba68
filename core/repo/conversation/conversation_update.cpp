#include "core/repo/conversation/conversation_update.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <unordered_set>

#include "base/json/read.hpp"
#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "core/entity/conversations.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/settings_store.hpp"

namespace tarsk::core {
namespace {

namespace json = base::json;
using Json = base::json::Json;

// ---- Reading the input ----

// A two-state field: null and a missing key both leave it absent.
template <typename T, typename Read>
json::ReadResult<void> read_two_state(std::optional<T>& out, const Json& value, Read&& read) {
  return json::assign(out, value, json::or_null(std::forward<Read>(read)));
}

// A three-state field: null clears.
template <typename T, typename Read>
json::ReadResult<void> read_three_state(Tristate<T>& out, const Json& value, Read&& read) {
  if (json::is_null(value)) {
    out = std::optional<T>();
    return {};
  }
  out = std::optional<T>(TRY(read(value)));
  return {};
}

json::ReadResult<std::vector<MultiModelTarget>> read_targets(const Json& value) {
  std::vector<MultiModelTarget> targets;
  TRY(json::read_sequence(value, [&](const Json& element) -> json::ReadResult<void> {
    auto target = read_multi_model_target(element);
    if (!target) return std::unexpected(json::ReadError{std::move(target).error()});
    targets.push_back(std::move(*target));
    return {};
  }));
  return targets;
}

json::ReadResult<ContextStrategy> read_strategy(const Json& v) {
  return json::read_enum<ContextStrategy>(v, kContextStrategyNames);
}
json::ReadResult<MultiModelDisplayMode> read_display_mode(const Json& v) {
  return json::read_enum<MultiModelDisplayMode>(v, kMultiModelDisplayModeNames);
}
json::ReadResult<MultiModelContinuationMode> read_continuation_mode(const Json& v) {
  return json::read_enum<MultiModelContinuationMode>(v, kMultiModelContinuationModeNames);
}

// ---- Applying it ----

// Whether the input writes over one of the columns whose stored value the
// record conversion checks, so that a bad stored value may be repaired.
bool rewrites_checked_columns(const UpdateConversationInput& in) {
  return in.context_strategy_override || in.context_compression || in.context_message_limit ||
         in.compression_keep_last_n || in.multi_model_display_mode_override ||
         in.multi_model_targets || in.multi_model_continuation_mode || in.enabled_mcp_server_ids ||
         in.enabled_knowledge_base_ids || in.enabled_memory_namespace_ids;
}

template <typename T>
std::optional<T> resolve(const Tristate<T>& input, const std::optional<T>& current) {
  return input ? *input : current;
}

template <typename Member, typename T>
void set_tristate(entity::Active<ConversationRow>& change, Member member,
                  const Tristate<T>& value) {
  if (value) change.set(member, *value);
}

// A new parent must exist and must not be the conversation or lie below it:
// either would take the conversation out of every list, or make a cycle.
Result<void> check_new_parent(base::sqlite::Connection& conn, std::string_view id,
                              const std::string& parent_id) {
  if (parent_id == id)
    return std::unexpected(
        CoreError::validation("parent_conversation_id must not be the conversation itself"));
  auto stmt = TRY(conn.prepare("SELECT parent_conversation_id FROM conversations WHERE id = ?1"));
  std::unordered_set<std::string> visited;
  std::optional<std::string> node = parent_id;
  bool first = true;
  while (node) {
    if (*node == id)
      return std::unexpected(CoreError::validation(
          "parent_conversation_id must not be a descendant of the conversation"));
    if (!visited.insert(*node).second) break;  // a cycle that does not pass through us
    stmt.reset();
    TRY(stmt.bind(1, *node));
    if (!TRY(stmt.step())) {
      if (first)
        return std::unexpected(
            CoreError::validation("parent conversation " + parent_id + " does not exist"));
      break;
    }
    first = false;
    node = TRY(stmt.get_optional_text("parent_conversation_id"));
  }
  return {};
}

}  // namespace

std::expected<UpdateConversationInput, std::string> read_update_conversation_input(
    const Json& value) {
  static constexpr std::array<json::Field, 27> kFields = {{
      {"title"},
      {"provider_id"},
      {"model_id"},
      {"is_pinned"},
      {"is_archived"},
      {"system_prompt"},
      {"temperature"},
      {"max_tokens"},
      {"top_p"},
      {"frequency_penalty"},
      {"search_enabled"},
      {"search_provider_id"},
      {"thinking_budget"},
      {"thinking_level"},
      {"enabled_mcp_server_ids"},
      {"enabled_knowledge_base_ids"},
      {"enabled_memory_namespace_ids"},
      {"context_compression"},
      {"context_strategy_override"},
      {"context_message_limit"},
      {"compression_keep_last_n"},
      {"multi_model_display_mode_override"},
      {"multi_model_targets"},
      {"multi_model_continuation_mode"},
      {"category_id"},
      {"parent_conversation_id"},
      {"mode"},
  }};
  UpdateConversationInput in;
  auto read = json::read_record(
      value, {"UpdateConversationInput", kFields, /*positional=*/false},
      [&](std::size_t field, const Json& v) -> json::ReadResult<void> {
        switch (field) {
          case 0:
            return read_two_state(in.title, v, json::read_string);
          case 1:
            return read_two_state(in.provider_id, v, json::read_string);
          case 2:
            return read_two_state(in.model_id, v, json::read_string);
          case 3:
            return read_two_state(in.is_pinned, v, json::read_bool);
          case 4:
            return read_two_state(in.is_archived, v, json::read_bool);
          case 5:
            return read_two_state(in.system_prompt, v, json::read_string);
          case 6:
            return read_three_state(in.temperature, v, json::read_f64);
          case 7:
            return read_three_state(in.max_tokens, v, json::read_i64);
          case 8:
            return read_three_state(in.top_p, v, json::read_f64);
          case 9:
            return read_three_state(in.frequency_penalty, v, json::read_f64);
          case 10:
            return read_two_state(in.search_enabled, v, json::read_bool);
          case 11:
            return read_three_state(in.search_provider_id, v, json::read_string);
          case 12:
            return read_three_state(in.thinking_budget, v, json::read_i64);
          case 13:
            return read_three_state(in.thinking_level, v, json::read_string);
          case 14:
            return read_two_state(in.enabled_mcp_server_ids, v, json::read_string_list);
          case 15:
            return read_two_state(in.enabled_knowledge_base_ids, v, json::read_string_list);
          case 16:
            return read_two_state(in.enabled_memory_namespace_ids, v, json::read_string_list);
          case 17:
            return read_two_state(in.context_compression, v, json::read_bool);
          case 18:
            return read_three_state(in.context_strategy_override, v, read_strategy);
          case 19:
            return read_three_state(in.context_message_limit, v, json::read_i64);
          case 20:
            return read_three_state(in.compression_keep_last_n, v, json::read_i64);
          case 21:
            return read_three_state(in.multi_model_display_mode_override, v, read_display_mode);
          case 22:
            return read_two_state(in.multi_model_targets, v, read_targets);
          case 23:
            return read_two_state(in.multi_model_continuation_mode, v, read_continuation_mode);
          case 24:
            return read_three_state(in.category_id, v, json::read_string);
          case 25:
            return read_three_state(in.parent_conversation_id, v, json::read_string);
          case 26:
            return read_two_state(in.mode, v, json::read_string);
        }
        return {};
      });
  if (!read) return std::unexpected(std::move(read).error().message);
  return in;
}

Result<Tristate<std::uint32_t>> validate_update_limit(const Tristate<std::int64_t>& value,
                                                      std::string_view column,
                                                      std::uint32_t upper_bound) {
  if (!value) return Tristate<std::uint32_t>();
  if (!*value) return Tristate<std::uint32_t>(std::optional<std::uint32_t>());
  const std::int64_t n = **value;
  if (n < 0 || n > static_cast<std::int64_t>(upper_bound))
    return std::unexpected(CoreError::validation(
        fmt::format("{} must be an integer between 0 and {}", column, upper_bound)));
  return Tristate<std::uint32_t>(std::optional<std::uint32_t>(static_cast<std::uint32_t>(n)));
}

Result<Conversation> apply_conversation_update(const DbPool& pool, std::string_view id,
                                               const UpdateConversationInput& in) {
  // 1. The settings' strategy, needed only when the override is cleared.
  std::optional<ContextStrategy> default_strategy;
  if (in.context_strategy_override && !*in.context_strategy_override) {
    auto settings = TRY(load_settings(pool));
    default_strategy = settings.default_context_strategy;
  }

  // 2. One transaction; dropping it before the commit writes nothing.
  auto lease = TRY(pool.acquire());
  base::sqlite::Connection& conn = *lease;
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));

  // 3–4. The row and its record.
  auto found = TRY(entity::find_by_id<ConversationRow>(conn, std::string(id)));
  if (!found) return std::unexpected(CoreError::not_found("Conversation " + std::string(id)));
  ConversationRow row = std::move(*found);
  auto current = conversation_from_model(row);
  if (!current && !rewrites_checked_columns(in)) return std::unexpected(current.error());

  // 5. The resulting container.
  const std::optional<std::string> new_category = resolve(in.category_id, row.category_id);
  const std::optional<std::string> new_parent =
      resolve(in.parent_conversation_id, row.parent_conversation_id);
  const bool new_pinned = in.is_pinned.value_or(row.is_pinned != 0);
  const bool new_archived = in.is_archived.value_or(row.is_archived != 0);
  const bool category_changed = new_category != row.category_id;

  // 6. Whether it enters or changes container.
  bool needs_reposition;
  if (new_archived || new_parent) {
    needs_reposition = false;
  } else if (row.is_archived != 0 || category_changed || row.parent_conversation_id) {
    needs_reposition = true;
  } else if (new_category) {
    needs_reposition = false;
  } else {
    needs_reposition = new_pinned != (row.is_pinned != 0);
  }

  // 7. Limits and the new parent.
  const auto message_limit = TRY(
      validate_update_limit(in.context_message_limit, "context_message_limit",
                            static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
  const auto keep_last_n =
      TRY(validate_update_limit(in.compression_keep_last_n, "compression_keep_last_n", 1000));
  const auto max_tokens = TRY(validate_update_limit(in.max_tokens, "max_tokens",
                                                    std::numeric_limits<std::uint32_t>::max()));
  if (in.parent_conversation_id && *in.parent_conversation_id)
    TRY(check_new_parent(conn, id, **in.parent_conversation_id));

  // 8. The change set.
  auto change = entity::Active<ConversationRow>::unchanged(row);
  if (in.title) change.set(&ConversationRow::title, *in.title);
  if (in.provider_id) change.set(&ConversationRow::provider_id, *in.provider_id);
  if (in.model_id) change.set(&ConversationRow::model_id, *in.model_id);
  if (in.mode) change.set(&ConversationRow::mode, *in.mode);
  change.set(&ConversationRow::is_pinned, std::int32_t{new_pinned ? 1 : 0});
  change.set(&ConversationRow::is_archived, std::int32_t{new_archived ? 1 : 0});
  if (new_archived) change.set(&ConversationRow::tab_pin_order, std::optional<std::int32_t>());
  if (in.system_prompt) {
    change.set(&ConversationRow::system_prompt,
               in.system_prompt->empty() ? std::optional<std::string>() : in.system_prompt);
  }
  set_tristate(change, &ConversationRow::temperature, in.temperature);
  if (max_tokens) {
    std::optional<std::int64_t> stored;
    if (*max_tokens) stored = static_cast<std::int64_t>(**max_tokens);
    change.set(&ConversationRow::max_tokens, stored);
  }
  set_tristate(change, &ConversationRow::top_p, in.top_p);
  set_tristate(change, &ConversationRow::frequency_penalty, in.frequency_penalty);
  set_tristate(change, &ConversationRow::thinking_budget, in.thinking_budget);
  if (in.search_enabled)
    change.set(&ConversationRow::search_enabled, std::int32_t{*in.search_enabled ? 1 : 0});
  set_tristate(change, &ConversationRow::search_provider_id, in.search_provider_id);
  set_tristate(change, &ConversationRow::thinking_level, in.thinking_level);
  set_tristate(change, &ConversationRow::category_id, in.category_id);
  set_tristate(change, &ConversationRow::parent_conversation_id, in.parent_conversation_id);
  if (in.enabled_mcp_server_ids)
    change.set(&ConversationRow::enabled_mcp_server_ids,
               encode_preference_json(*in.enabled_mcp_server_ids));
  if (in.enabled_knowledge_base_ids)
    change.set(&ConversationRow::enabled_knowledge_base_ids,
               encode_preference_json(*in.enabled_knowledge_base_ids));
  if (in.enabled_memory_namespace_ids)
    change.set(&ConversationRow::enabled_memory_namespace_ids,
               encode_preference_json(*in.enabled_memory_namespace_ids));
  if (in.context_strategy_override) {
    const std::optional<ContextStrategy> strategy = *in.context_strategy_override;
    change.set(&ConversationRow::context_strategy_override, context_strategy_text(strategy));
    const ContextStrategy effective = strategy ? *strategy : *default_strategy;
    change.set(&ConversationRow::context_compression,
               std::int32_t{effective == ContextStrategy::smart_summary ? 1 : 0});
  } else if (in.context_compression) {
    change.set(&ConversationRow::context_compression,
               std::int32_t{*in.context_compression ? 1 : 0});
    change.set(&ConversationRow::context_strategy_override,
               context_strategy_text(*in.context_compression ? ContextStrategy::smart_summary
                                                             : ContextStrategy::raw_truncate));
  }
  if (message_limit) {
    std::optional<std::int32_t> stored;
    if (*message_limit) stored = static_cast<std::int32_t>(**message_limit);
    change.set(&ConversationRow::context_message_limit, stored);
  }
  if (keep_last_n) {
    std::optional<std::int32_t> stored;
    if (*keep_last_n) stored = static_cast<std::int32_t>(**keep_last_n);
    change.set(&ConversationRow::compression_keep_last_n, stored);
  }
  if (in.multi_model_display_mode_override)
    change.set(&ConversationRow::multi_model_display_mode_override,
               display_mode_text(*in.multi_model_display_mode_override));
  if (in.multi_model_targets)
    change.set(&ConversationRow::multi_model_targets_json,
               TRY(serialize_multi_model_targets(*in.multi_model_targets)));
  if (in.multi_model_continuation_mode)
    change.set(&ConversationRow::multi_model_continuation_mode,
               std::string(as_str(*in.multi_model_continuation_mode)));
  change.set(&ConversationRow::updated_at, base::time::now_unix_seconds());

  // A row that could not be read is updated only when the update repairs it.
  if (!current) TRY(conversation_from_model(change.row()));

  // 9–11. Writes; a failure rolls back and is reported with the roll-back outcome.
  auto write = [&]() -> Result<void> {
    if (category_changed && new_category) TRY(ensure_category_exists(conn, *new_category));
    if (needs_reposition)
      TRY(reposition_conversation_in_container(conn, new_category, new_pinned, {std::string(id)}));
    TRY(entity::update(conn, change));
    return {};
  };
  if (auto written = write(); !written)
    return std::unexpected(rollback_with_error(written.error(), tx.rollback()));
  TRY(tx.commit());

  // 13. The conversation as now stored.
  return get_conversation(conn, id);
}

}  // namespace tarsk::core
