/*
 * Reads a partial conversation update from JSON and applies it to the stored row in one
 * transaction. Reading keeps "not sent" apart from "sent as null" for the fields that can be
 * cleared, and the later steps rely on that difference. Applying loads the row, works out the
 * resulting category, parent, pin and archive state, checks limits and parent, and collects the
 * changes before it writes. The writes then run as a group that is rolled back as a whole, and the
 * answer is read back from the database.
 */
#include "core/repo/conversation/conversation_update.hpp"

#include <fmt/format.h>

#include <limits>
#include <unordered_set>

#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "core/entity/conversation_conversion.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/settings_store.hpp"

namespace tarsk::core {
namespace {

namespace json = base::json;
using Json = base::json::Json;

// ---- Reading the input ----

// The entry of a two-state field: null and a missing key both leave it
// absent.
template <auto Member, auto Read>
constexpr json::MemberField<UpdateConversationInput> two_state(std::string_view name) {
  // Null can't clear such a field. Where clearing makes sense it has a value of its own, such as
  // an empty list or, for the system prompt, an empty string.
  return json::member<Member, json::read_nullable<Read>>({name});
}

// The entry of a three-state field: null clears.
template <auto Member, auto Read>
constexpr json::MemberField<UpdateConversationInput> three_state(std::string_view name) {
  return {{name}, [](UpdateConversationInput& in, const Json& value) -> json::ReadResult<void> {
            auto& out = in.*Member;
            if (json::is_null(value)) {
              // Fills the outer optional with an empty inner one, meaning "clear". Resetting `out`
              // would mean "not sent" and leave the stored value as it is.
              out.emplace();
              return {};
            }
            // A value of the wrong kind returns its error here, before `out` is touched.
            out.emplace(TRY(Read(value)));
            return {};
          }};
}

json::ReadResult<std::vector<MultiModelTarget>> read_targets(const Json& value) {
  return json::read_list(value, read_multi_model_target);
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
  // Being sent is enough, even as a clear. The list has to keep up with the columns that
  // conversation_from_model checks: if one is missing here, an update of that column alone can't
  // repair a bad value in it, as apply_conversation_update gives up early.
  return in.context_strategy_override || in.context_compression || in.context_message_limit ||
         in.compression_keep_last_n || in.multi_model_display_mode_override ||
         in.multi_model_targets || in.multi_model_continuation_mode || in.enabled_mcp_server_ids ||
         in.enabled_knowledge_base_ids || in.enabled_memory_namespace_ids;
}

template <typename T>
std::optional<T> resolve(const Tristate<T>& input, const std::optional<T>& current) {
  // With "a" stored, a field not sent gives "a", null gives none and "b" gives "b".
  return input ? *input : current;
}

template <typename Member, typename T>
void set_tristate(entity::Active<ConversationRow>& change, Member member,
                  const Tristate<T>& value) {
  // A clear passes on an empty optional, so `member` must name a nullable column.
  if (value) change.set(member, *value);
}

// A new parent must exist and must not be the conversation or lie below it:
// either would take the conversation out of every list, or make a cycle.
Result<void> check_new_parent(base::sqlite::Connection& conn, std::string_view id,
                              const std::string& parent_id) {
  // Settled before any query, so the walk below can start at the parent.
  if (parent_id == id)
    return std::unexpected(
        CoreError::validation("parent_conversation_id must not be the conversation itself"));
  auto stmt = TRY(conn.prepare("SELECT parent_conversation_id FROM conversations WHERE id = ?1"));
  // Walks from the new parent up to the root. With B under A and C under B, moving A below C
  // visits C, then B, then meets A and is refused.
  std::unordered_set<std::string> visited;
  std::optional<std::string> node = parent_id;
  bool first = true;
  while (node) {
    if (*node == id)
      return std::unexpected(CoreError::validation(
          "parent_conversation_id must not be a descendant of the conversation"));
    // Stored rows may already form a loop further up; without the set the walk would never end on
    // one. Such a loop does not contain this conversation, so it is no reason to refuse.
    if (!visited.insert(*node).second) break;  // a cycle that does not pass through us
    // SQLite refuses to bind to a statement that has been stepped and not reset, and the one
    // statement serves all rounds.
    stmt.reset();
    TRY(stmt.bind(1, *node));
    // No row in the first round means that the requested parent is unknown. Further up it is just
    // an ancestor that is gone, which ends the chain like a root does.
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

json::ReadResult<UpdateConversationInput> read_update_conversation_input(const Json& value) {
  using In = UpdateConversationInput;
  // In the array form a field is known by its position, so moving an entry changes what such input
  // means. The minimum at the end equals the number of entries, 27, and has to grow with them.
  // Limits are read as signed 64-bit numbers, so a -5 gets through here and is turned down later
  // by validate_update_limit with the column's name.
  static constexpr auto kTable =
      json::record_table<UpdateConversationInput>(
          "UpdateConversationInput",
          {
              two_state<&In::title, json::read_string>("title"),
              two_state<&In::provider_id, json::read_string>("provider_id"),
              two_state<&In::model_id, json::read_string>("model_id"),
              two_state<&In::is_pinned, json::read_bool>("is_pinned"),
              two_state<&In::is_archived, json::read_bool>("is_archived"),
              two_state<&In::system_prompt, json::read_string>("system_prompt"),
              three_state<&In::temperature, json::read_f64>("temperature"),
              three_state<&In::max_tokens, json::read_i64>("max_tokens"),
              three_state<&In::top_p, json::read_f64>("top_p"),
              three_state<&In::frequency_penalty, json::read_f64>("frequency_penalty"),
              two_state<&In::search_enabled, json::read_bool>("search_enabled"),
              three_state<&In::search_provider_id, json::read_string>("search_provider_id"),
              three_state<&In::thinking_budget, json::read_i64>("thinking_budget"),
              three_state<&In::thinking_level, json::read_string>("thinking_level"),
              two_state<&In::enabled_mcp_server_ids, json::read_string_list>(
                  "enabled_mcp_server_ids"),
              two_state<&In::enabled_knowledge_base_ids, json::read_string_list>(
                  "enabled_knowledge_base_ids"),
              two_state<&In::enabled_memory_namespace_ids, json::read_string_list>(
                  "enabled_memory_namespace_ids"),
              two_state<&In::context_compression, json::read_bool>("context_compression"),
              three_state<&In::context_strategy_override, read_strategy>(
                  "context_strategy_override"),
              three_state<&In::context_message_limit, json::read_i64>("context_message_limit"),
              three_state<&In::compression_keep_last_n, json::read_i64>("compression_keep_last_n"),
              three_state<&In::multi_model_display_mode_override, read_display_mode>(
                  "multi_model_display_mode_override"),
              two_state<&In::multi_model_targets, read_targets>("multi_model_targets"),
              two_state<&In::multi_model_continuation_mode, read_continuation_mode>(
                  "multi_model_continuation_mode"),
              three_state<&In::category_id, json::read_string>("category_id"),
              three_state<&In::parent_conversation_id, json::read_string>("parent_conversation_id"),
              two_state<&In::mode, json::read_string>("mode"),
          })
          // The array form names every field in table order: none may be left out.
          .array_minimum(27);
  return kTable.read(value);
}

// Keeps the three states apart: not sent stays not sent, a clear stays a clear, and only a number
// is checked. With an upper bound of 1000, both 0 and 1000 pass while -1 and 1001 give a
// validation error.
Result<Tristate<std::uint32_t>> validate_update_limit(const Tristate<std::int64_t>& value,
                                                      std::string_view column,
                                                      std::uint32_t upper_bound) {
  if (!value) return Tristate<std::uint32_t>();
  if (!*value) return Tristate<std::uint32_t>(std::optional<std::uint32_t>());
  const std::int64_t n = **value;
  // Compared as signed 64-bit, before narrowing. After the cast a -1 would be 4294967295, and
  // 4294967296 would be 0.
  if (n < 0 || n > static_cast<std::int64_t>(upper_bound))
    return std::unexpected(CoreError::validation(
        fmt::format("{} must be an integer between 0 and {}", column, upper_bound)));
  return Tristate<std::uint32_t>(std::optional<std::uint32_t>(static_cast<std::uint32_t>(n)));
}

// Everything that can be refused is checked before the first write, and the row is read inside the
// transaction that later changes it. `row` serves as the old state throughout, so the comparisons
// below depend on it staying as loaded.
Result<Conversation> apply_conversation_update(const DbPool& pool, std::string_view id,
                                               const UpdateConversationInput& in) {
  // 1. The settings' strategy, needed only when the override is cleared.
  std::optional<ContextStrategy> default_strategy;
  // The outer test asks whether the field was sent, the inner one whether it was sent as null.
  // load_settings takes the pool itself, so it runs before this function holds a connection.
  if (in.context_strategy_override && !*in.context_strategy_override) {
    auto settings = TRY(load_settings(pool));
    default_strategy = settings.default_context_strategy;
  }

  // 2. One transaction; dropping it before the commit writes nothing.
  auto lease = TRY(pool.acquire());
  base::sqlite::Connection& conn = *lease;
  // Immediate takes the write lock at once, so no other connection can change the row or its
  // ancestors between the reads below and the update.
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));

  // 3–4. The row and its record.
  auto found = TRY(entity::find_by_id<ConversationRow>(conn, std::string(id)));
  if (!found) return std::unexpected(CoreError::not_found("Conversation " + std::string(id)));
  ConversationRow row = std::move(*found);
  auto current = conversation_from_model(row);
  // A row that fails conversion is let through when the input touches a checked column. The error
  // stays in `current` and leads to a second conversion once the changes are in place.
  if (!current && !rewrites_checked_columns(in)) return std::unexpected(current.error());

  // 5. The resulting container.
  const std::optional<std::string> new_category = resolve(in.category_id, row.category_id);
  const std::optional<std::string> new_parent =
      resolve(in.parent_conversation_id, row.parent_conversation_id);
  const bool new_pinned = in.is_pinned.value_or(row.is_pinned != 0);
  const bool new_archived = in.is_archived.value_or(row.is_archived != 0);
  // Compares results and not input: sending the category it already has, or null when it has none,
  // is no change.
  const bool category_changed = new_category != row.category_id;

  // 6. Whether it enters or changes container.
  bool needs_reposition;
  // An archived conversation or one with a parent takes no place among the top-level ones,
  // whatever else changes. This test comes first, so the branches below can assume a result that
  // is active and has no parent.
  if (new_archived || new_parent) {
    // Also covers a conversation that is archived and given a new category in the same update.
    needs_reposition = false;
  } else if (row.is_archived != 0 || category_changed || row.parent_conversation_id) {
    // It was archived, in another category or below a parent until now, so it has no valid place
    // yet in the list it enters.
    needs_reposition = true;
  } else if (new_category) {
    // Inside an unchanged category a new pin state does not move it.
    needs_reposition = false;
  } else {
    // Without a category, pinned and unpinned act as separate containers: going from unpinned to
    // pinned moves it, while sending the state it already has does not.
    needs_reposition = new_pinned != (row.is_pinned != 0);
  }

  // 7. Limits and the new parent.
  const auto message_limit = TRY(
      validate_update_limit(in.context_message_limit, "context_message_limit",
                            static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
  // These checks return straight out of the function; nothing has been written yet, so dropping
  // the transaction is enough.
  const auto keep_last_n =
      TRY(validate_update_limit(in.compression_keep_last_n, "compression_keep_last_n", 1000));
  const auto max_tokens = TRY(validate_update_limit(in.max_tokens, "max_tokens",
                                                    std::numeric_limits<std::uint32_t>::max()));
  // Detaching, sent as null, needs no check. A parent that is sent again unchanged is still
  // checked.
  if (in.parent_conversation_id && *in.parent_conversation_id)
    TRY(check_new_parent(conn, id, **in.parent_conversation_id));

  // 8. The change set.
  auto change = entity::Active<ConversationRow>::unchanged(row);
  if (in.title) change.set(&ConversationRow::title, *in.title);
  if (in.provider_id) change.set(&ConversationRow::provider_id, *in.provider_id);
  if (in.model_id) change.set(&ConversationRow::model_id, *in.model_id);
  if (in.mode) change.set(&ConversationRow::mode, *in.mode);
  // Pin and archive state are set from the worked-out result even when not sent, which also turns
  // any nonzero stored value into 1.
  change.set(&ConversationRow::is_pinned, std::int32_t{new_pinned ? 1 : 0});
  change.set(&ConversationRow::is_archived, std::int32_t{new_archived ? 1 : 0});
  // Applies whenever the result is archived, not just at the moment of archiving. Restoring the
  // conversation later does not bring the order back.
  if (new_archived) change.set(&ConversationRow::tab_pin_order, std::optional<std::int32_t>());
  // An empty text is stored as none. It is the way to remove a prompt, since null counts as not
  // sent for this field.
  if (in.system_prompt) {
    change.set(&ConversationRow::system_prompt,
               in.system_prompt->empty() ? std::optional<std::string>() : in.system_prompt);
  }
  set_tristate(change, &ConversationRow::temperature, in.temperature);
  // The column holds 64 bits, so the whole unsigned 32-bit range allowed above fits.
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
  // The override goes first: when both fields are sent, context_compression is ignored. The two
  // columns are written together so that they agree; an override of raw_truncate with compression
  // sent as true stores compression 0.
  if (in.context_strategy_override) {
    const std::optional<ContextStrategy> strategy = *in.context_strategy_override;
    change.set(&ConversationRow::context_strategy_override, context_strategy_text(strategy));
    // default_strategy was loaded at the top under the same condition that leaves `strategy`
    // empty, so it holds a value here. Clearing the override while the settings say smart_summary
    // stores no override and compression 1.
    const ContextStrategy effective = strategy ? *strategy : *default_strategy;
    change.set(&ConversationRow::context_compression,
               std::int32_t{effective == ContextStrategy::smart_summary ? 1 : 0});
  } else if (in.context_compression) {
    // The flag alone also fixes the strategy: true stores smart_summary as the override, false
    // stores raw_truncate. From then on the conversation has an override of its own, whatever the
    // settings say.
    change.set(&ConversationRow::context_compression,
               std::int32_t{*in.context_compression ? 1 : 0});
    change.set(&ConversationRow::context_strategy_override,
               context_strategy_text(*in.context_compression ? ContextStrategy::smart_summary
                                                             : ContextStrategy::raw_truncate));
  }
  if (message_limit) {
    std::optional<std::int32_t> stored;
    // The bound passed to validate_update_limit was the largest int32, so this cast can't change
    // the number.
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
  // Set even for an input with no fields, so such an update still counts as the newest change.
  change.set(&ConversationRow::updated_at, base::time::now_unix_seconds());

  // A row that could not be read is updated only when the update repairs it.
  if (!current) TRY(conversation_from_model(change.row()));

  // 9–11. Writes; a failure rolls back and is reported with the roll-back outcome.
  auto write = [&]() -> Result<void> {
    // Checked when the category is a new one for this row; an update that leaves the category
    // alone does not fail over it.
    if (category_changed && new_category) TRY(ensure_category_exists(conn, *new_category));
    if (needs_reposition)
      TRY(reposition_conversation_in_container(conn, new_category, new_pinned, {std::string(id)}));
    TRY(entity::update(conn, change));
    return {};
  };
  // The roll-back's own result goes into the error as well, so a failed roll-back does not hide
  // behind the first failure.
  if (auto written = write(); !written)
    return std::unexpected(rollback_with_error(written.error(), tx.rollback()));
  // The read that follows is outside the transaction: if it fails, the caller gets an error
  // although the update is stored.
  TRY(tx.commit());

  // 13. The conversation as now stored.
  return get_conversation(conn, id);
}

}  // namespace tarsk::core
