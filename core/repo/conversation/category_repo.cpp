/*
 * Reads JSON into the category inputs through two compile-time tables and writes category rows.
 * Create, update, collapse and delete each take a pooled connection, open an immediate
 * transaction, read what the write depends on, write, and commit as the last step. Reordering has
 * no such read and opens no transaction. An unknown id surfaces through one shared lookup, so
 * update, collapse and delete report it alike, before they write anything.
 */
#include "core/repo/conversation/category_repo.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "core/entity/category_artifact_conversion.hpp"
#include "core/entity/conversations.hpp"
#include "core/repo/conversation/conversation_repo.hpp"

namespace tarsk::core {
namespace {

namespace json = base::json;
using json::Json;
using json::member;
using CategoryRow = ConversationCategoryRow;

// Builds the table entry for a field with three outcomes, where the outer optional means "the key
// was given" and the inner one holds the value. For "icon_type", null yields an engaged outer with
// an empty inner, and a string engages both. Member and Read are template arguments, so the lambda
// needs no captures.
template <auto Member, auto Read, typename Record>
constexpr json::MemberField<Record> three_state(std::string_view name) {
  return {{name}, [](Record& in, const Json& value) -> json::ReadResult<void> {
            auto& out = in.*Member;
            if (json::is_null(value)) {
              // emplace() without arguments engages the outer optional around an empty inner one.
              // Assigning std::nullopt would empty the outer one instead, and the null would then
              // look like an absent key.
              out.emplace();
              return {};
            }
            out.emplace(TRY(Read(value)));
            return {};
          }};
}

using C = CreateCategoryInput;
// Plain optional readers are enough here: a new row has no earlier value to keep, so absent and
// null can end the same way.
constexpr auto kCreateCategoryTable = json::record_table<C>(
    "CreateConversationCategoryInput",
    {
        member<&C::name, json::read_string>({"name", true}),
        member<&C::icon_type, json::read_optional_string>({"icon_type"}),
        member<&C::icon_value, json::read_optional_string>({"icon_value"}),
        member<&C::system_prompt, json::read_optional_string>({"system_prompt"}),
        member<&C::default_provider_id, json::read_optional_string>({"default_provider_id"}),
        member<&C::default_model_id, json::read_optional_string>({"default_model_id"}),
        member<&C::default_temperature, json::read_optional_f64>({"default_temperature"}),
        member<&C::default_max_tokens, json::read_optional_i64>({"default_max_tokens"}),
        member<&C::default_top_p, json::read_optional_f64>({"default_top_p"}),
        member<&C::default_frequency_penalty, json::read_optional_f64>(
            {"default_frequency_penalty"}),
    });

using U = UpdateCategoryInput;
// "name" does not go through three_state, so a null there cannot clear the column; the other
// fields need the extra layer to tell "keep" from "clear".
constexpr auto kUpdateCategoryTable = json::record_table<U>(
    "UpdateConversationCategoryInput",
    {
        member<&U::name, json::read_optional_string>({"name"}),
        three_state<&U::icon_type, json::read_string, U>("icon_type"),
        three_state<&U::icon_value, json::read_string, U>("icon_value"),
        three_state<&U::system_prompt, json::read_string, U>("system_prompt"),
        three_state<&U::default_provider_id, json::read_string, U>("default_provider_id"),
        three_state<&U::default_model_id, json::read_string, U>("default_model_id"),
        three_state<&U::default_temperature, json::read_f64, U>("default_temperature"),
        three_state<&U::default_max_tokens, json::read_i64, U>("default_max_tokens"),
        three_state<&U::default_top_p, json::read_f64, U>("default_top_p"),
        three_state<&U::default_frequency_penalty, json::read_f64, U>("default_frequency_penalty"),
    });

CoreError category_not_found(std::string_view id) {
  return CoreError::not_found("ConversationCategory " + std::string(id));
}

// Turns an empty lookup into NotFound. Callers run it inside their immediate transaction, so no
// other connection can remove the row between this read and their write.
Result<CategoryRow> load(base::sqlite::Connection& conn, std::string_view id) {
  auto row = TRY(entity::find_by_id<CategoryRow>(conn, std::string(id)));
  if (!row) return std::unexpected(category_not_found(id));
  return std::move(*row);
}

// Tests the outer optional only and hands the inner one on as it is. For default_max_tokens, an
// empty outer leaves the column alone, an engaged outer with an empty inner sets NULL, and 4096
// sets 4096.
template <typename T>
void set_if_given(entity::Active<CategoryRow>& active, std::optional<T> CategoryRow::*member,
                  const ThreeState<T>& value) {
  if (value) active.set(member, *value);
}

// Steps 1 to 6 of the deletion, inside the caller's transaction.
Result<void> delete_in_transaction(base::sqlite::Connection& conn, std::string_view id) {
  // Only the existence check matters here; the row is dropped. An unknown category ends the
  // deletion before any conversation is touched.
  TRY(load(conn, id));
  using Conv = ConversationRow;
  // Must run before category_id is cleared below, because afterwards nothing marks these
  // conversations as members. The sort keys leave no ties: of two rows with sort_order 3, the one
  // updated at 200 comes before the one updated at 100, and equal times fall back to the id.
  auto members = TRY(entity::find<Conv>()
                         .where(entity::col(&Conv::category_id) + " = ?", std::string(id))
                         .where(entity::col(&Conv::is_archived) + " = 0")
                         .where(entity::col(&Conv::parent_conversation_id) + " IS NULL")
                         .order_by(entity::col(&Conv::sort_order) + " ASC")
                         .order_by(entity::col(&Conv::updated_at) + " DESC")
                         .order_by(entity::col(&Conv::id) + " ASC")
                         .all(conn));
  // Pinned and unpinned members are placed in separate calls, each with its own id list;
  // std::nullopt stands for the root list as the target. A group without members is skipped.
  for (const bool pinned : {true, false}) {
    const auto ids = conversation_ids_with_pin(members, pinned);
    if (!ids.empty()) TRY(reposition_conversation_in_container(conn, std::nullopt, pinned, ids));
  }
  // Has no filter on archived or parent, so it also reaches the conversations the query above left
  // out. It comes before the row's deletion, so no conversation still points at the category when
  // it goes.
  TRY(conn.run("UPDATE conversations SET category_id = NULL WHERE category_id = ?1",
               std::string(id)));
  // A count other than 1 is returned as an error, which makes delete_category undo the moves above
  // as well.
  if (TRY(entity::delete_by_id<CategoryRow>(conn, std::string(id))) != 1)
    return std::unexpected(category_not_found(id));
  return {};
}

}  // namespace

json::ReadResult<C> CreateCategoryInput::from_json(const Json& v) {
  return kCreateCategoryTable.read(v);
}
json::ReadResult<U> UpdateCategoryInput::from_json(const Json& v) {
  return kUpdateCategoryTable.read(v);
}

Result<ConversationCategory> create_category(const DbPool& pool, const CreateCategoryInput& input) {
  CategoryRow row;
  row.id = new_uuid();
  row.name = input.name;
  row.icon_type = input.icon_type;
  row.icon_value = input.icon_value;
  row.system_prompt = input.system_prompt;
  row.default_provider_id = input.default_provider_id;
  row.default_model_id = input.default_model_id;
  row.default_temperature = input.default_temperature;
  row.default_max_tokens = input.default_max_tokens;
  row.default_top_p = input.default_top_p;
  row.default_frequency_penalty = input.default_frequency_penalty;
  row.is_collapsed = 1;
  // One clock reading serves both columns, so a new category has equal created_at and updated_at.
  row.created_at = row.updated_at = base::time::now_unix_seconds();
  auto conn = TRY(pool.acquire());
  // Taking the write lock before the MAX query keeps two creators from reading the same highest
  // position and both using its successor.
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(*conn));
  auto highest = TRY(conn->prepare("SELECT MAX(sort_order) AS m FROM conversation_categories"));
  // An aggregate without GROUP BY yields one row even for an empty table, with m as NULL, so there
  // is no "no row" case to handle.
  TRY(highest.step());
  // The value is kept in 64 bits so that adding 1 cannot overflow before the cap applies: 4 gives
  // 5, 2147483647 gives 2147483648 and is cut back to 2147483647, and no value gives 0.
  const auto max_order = TRY(highest.get_optional_int64("m"));
  // At the top of the range the new category shares the last position
  // rather than wrapping round to the front.
  row.sort_order = max_order ? static_cast<std::int32_t>(std::min<std::int64_t>(
                                   *max_order + 1, std::numeric_limits<std::int32_t>::max()))
                             : 0;
  // set_all() makes the insert carry every column, including those left null.
  auto stored = TRY(entity::insert(*conn, entity::Active<CategoryRow>::unchanged(row).set_all()));
  TRY(tx.commit());
  return category_from_model(std::move(stored));
}

Result<ConversationCategory> update_category(const DbPool& pool, std::string_view id,
                                             const UpdateCategoryInput& input) {
  auto conn = TRY(pool.acquire());
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(*conn));
  // The row is loaded under the write lock, so the changes below apply to its current state and no
  // other writer can slip in between.
  auto active = entity::Active<CategoryRow>::unchanged(TRY(load(*conn, id)));
  if (input.name) active.set(&CategoryRow::name, *input.name);
  set_if_given(active, &CategoryRow::icon_type, input.icon_type);
  set_if_given(active, &CategoryRow::icon_value, input.icon_value);
  set_if_given(active, &CategoryRow::system_prompt, input.system_prompt);
  set_if_given(active, &CategoryRow::default_provider_id, input.default_provider_id);
  set_if_given(active, &CategoryRow::default_model_id, input.default_model_id);
  set_if_given(active, &CategoryRow::default_temperature, input.default_temperature);
  set_if_given(active, &CategoryRow::default_max_tokens, input.default_max_tokens);
  set_if_given(active, &CategoryRow::default_top_p, input.default_top_p);
  set_if_given(active, &CategoryRow::default_frequency_penalty, input.default_frequency_penalty);
  // Set without a condition, so the update has a column to write even when the input gives none.
  active.set(&CategoryRow::updated_at, base::time::now_unix_seconds());
  auto stored = TRY(entity::update(*conn, active));
  TRY(tx.commit());
  return category_from_model(std::move(stored));
}

Result<void> set_category_collapsed(const DbPool& pool, std::string_view id, bool collapsed) {
  auto conn = TRY(pool.acquire());
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(*conn));
  auto active = entity::Active<CategoryRow>::unchanged(TRY(load(*conn, id)));
  active.set(&CategoryRow::is_collapsed, std::int32_t{collapsed ? 1 : 0});
  // Folding counts as a change: the time moves even if the flag already had this value.
  active.set(&CategoryRow::updated_at, base::time::now_unix_seconds());
  TRY(entity::update(*conn, active));
  TRY(tx.commit());
  return {};
}

// Ids that are not listed keep their old sort_order and may then tie with a listed one. A repeated
// id ends at its last place: {"a", "b", "a"} leaves b at 1 and a at 2.
Result<void> reorder_categories(const DbPool& pool, const std::vector<std::string>& ids) {
  const std::int64_t now = base::time::now_unix_seconds();
  auto conn = TRY(pool.acquire());
  for (std::size_t p = 0; p < ids.size(); ++p) {
    TRY(
        conn->run("UPDATE conversation_categories SET sort_order = ?1, updated_at = ?2 "
                  "WHERE id = ?3",
                  static_cast<std::int64_t>(p), now, ids[p]));
  }
  return {};
}

Result<void> delete_category(const DbPool& pool, std::string_view id) {
  auto conn = TRY(pool.acquire());
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(*conn));
  // TRY is not used here because it would return at once; the rollback has to run first so that
  // its own failure can be reported too.
  if (auto done = delete_in_transaction(*conn, id); !done) {
    // Starts as success and takes an error only if the rollback fails, so rollback_with_error
    // receives both outcomes, with the deletion's error first.
    Result<void> rolled_back;
    if (auto rollback = tx.rollback(); !rollback)
      rolled_back = std::unexpected(CoreError(rollback.error()));
    return std::unexpected(rollback_with_error(done.error(), rolled_back));
  }
  TRY(tx.commit());
  return {};
}

}  // namespace tarsk::core
