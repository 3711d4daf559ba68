/*
 * Stores artifacts as ArtifactRow records and hands them back as Artifact values. Input arrives
 * through the two record tables, which turn JSON into the input structs. Each operation takes its
 * own connection from the pool; creating and updating finish by reading the row back over that
 * same connection, so the caller gets what the database holds. Only the update opens a
 * transaction, because it alone reads a row and then writes values that depend on it.
 */
#include "core/repo/conversation/artifact_repo.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "core/entity/category_artifact_conversion.hpp"
#include "core/repo/conversation/category_artifact_repo.hpp"

namespace tarsk::core {
namespace {

namespace json = base::json;
using json::member;

// The flag true marks a key as required. The source message id is read, and so checked for its
// type, but create_artifact never uses it.
constexpr auto kCreateTable = json::record_table<CreateArtifactInput>(
    "CreateArtifactInput",
    {
        member<&CreateArtifactInput::conversation_id, json::read_string>({"conversationId", true}),
        member<&CreateArtifactInput::source_message_id, json::read_optional_string>(
            {"sourceMessageId"}),
        member<&CreateArtifactInput::kind, json::read_string>({"kind", true}),
        member<&CreateArtifactInput::title, json::read_string>({"title", true}),
        member<&CreateArtifactInput::content, json::read_string>({"content", true}),
        member<&CreateArtifactInput::format, json::read_string>({"format", true}),
    });

// No key is required, so an empty object is valid input. Kind and conversation have no entry here,
// which keeps them out of reach of an update.
constexpr auto kUpdateTable = json::record_table<UpdateArtifactInput>(
    "UpdateArtifactInput",
    {
        member<&UpdateArtifactInput::title, json::read_optional_string>({"title"}),
        member<&UpdateArtifactInput::content, json::read_optional_string>({"content"}),
        member<&UpdateArtifactInput::format, json::read_optional_string>({"format"}),
        member<&UpdateArtifactInput::pinned, json::read_optional_bool>({"pinned"}),
    });

CoreError not_found(std::string_view id) {
  return CoreError::not_found("Artifact " + std::string(id));
}

// Whole seconds: two writes within the same second get equal texts.
std::string now_text() { return base::time::format_sqlite_utc(base::time::now_unix_seconds()); }

}  // namespace

json::ReadResult<CreateArtifactInput> CreateArtifactInput::from_json(const json::Json& v) {
  return kCreateTable.read(v);
}
json::ReadResult<UpdateArtifactInput> UpdateArtifactInput::from_json(const json::Json& v) {
  return kUpdateTable.read(v);
}

Result<Artifact> create_artifact(const DbPool& pool, const CreateArtifactInput& input) {
  ArtifactRow row;
  row.id = new_uuid();
  row.conversation_id = input.conversation_id;
  row.kind = input.kind;
  row.title = input.title;
  row.content = input.content;
  row.format = input.format;
  row.pinned = 0;
  row.updated_at = now_text();
  auto conn = TRY(pool.acquire());
  // The row starts out as unchanged, and set_all then marks its columns as set so that the insert
  // writes them.
  TRY(entity::insert(*conn, entity::Active<ArtifactRow>::unchanged(row).set_all()));
  return get_artifact(*conn, row.id);
}

Result<Artifact> update_artifact(const DbPool& pool, std::string_view id,
                                 const UpdateArtifactInput& input) {
  auto conn = TRY(pool.acquire());
  {
    // Takes SQLite's write lock before the read. Two overlapping updates, one of the title and one
    // of the content, then run one after the other, and the second reads the first one's result
    // instead of overwriting it with older values.
    auto tx = TRY(base::sqlite::Transaction::begin_immediate(*conn));
    auto stored = TRY(entity::find_by_id<ArtifactRow>(*conn, std::string(id)));
    if (!stored) return std::unexpected(not_found(id));
    auto active = entity::Active<ArtifactRow>::unchanged(std::move(*stored));
    // A reference into the active row, not a copy. That works because each fallback is read from
    // its own column before that column is set.
    const ArtifactRow& now = active.row();
    active.set(&ArtifactRow::title, input.title.value_or(now.title));
    active.set(&ArtifactRow::content, input.content.value_or(now.content));
    active.set(&ArtifactRow::format, input.format.value_or(now.format));
    // Reduces the stored integer to a yes or no, so a value other than 0 is written back as 1.
    const bool pinned = input.pinned.value_or(now.pinned != 0);
    active.set(&ArtifactRow::pinned, std::int32_t{pinned ? 1 : 0});
    active.set(&ArtifactRow::updated_at, now_text());
    TRY(entity::update(*conn, active));
    TRY(tx.commit());
  }
  // Runs after the commit, outside the transaction's scope. An artifact deleted by another
  // connection in between is no longer found here.
  return get_artifact(*conn, id);
}

Result<void> delete_artifact(const DbPool& pool, std::string_view id) {
  auto conn = TRY(pool.acquire());
  // The number of deleted rows doubles as the existence check, which saves a lookup beforehand.
  if (TRY(entity::delete_by_id<ArtifactRow>(*conn, std::string(id))) == 0)
    return std::unexpected(not_found(id));
  return {};
}

Result<std::vector<Artifact>> list_artifacts(const DbPool& pool, std::string_view conversation_id) {
  auto conn = TRY(pool.acquire());
  auto rows = TRY(
      entity::find<ArtifactRow>()
          .where(entity::col(&ArtifactRow::conversation_id) + " = ?", std::string(conversation_id))
          .order_by(entity::col(&ArtifactRow::updated_at) + " DESC")
          .all(*conn));
  std::vector<Artifact> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(artifact_from_model(std::move(row)));
  return out;
}

}  // namespace tarsk::core
