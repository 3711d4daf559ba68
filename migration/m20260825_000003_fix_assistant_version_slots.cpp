#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260825_000003 {

// Assistant reply versions under one parent are numbered 0, 1, 2, ... by
// their stored index, then creation time, then id; only rows whose number
// changes are written. Negative indexes and replies without a parent are
// left alone.
constexpr std::string_view kRenumberSql =
    "UPDATE messages\n"
    "SET version_index = ranked.new_index\n"
    "FROM (\n"
    "SELECT id,\n"
    "ROW_NUMBER() OVER (\n"
    "PARTITION BY conversation_id, parent_message_id\n"
    "ORDER BY version_index ASC, created_at ASC, id ASC\n"
    ") - 1 AS new_index\n"
    "FROM messages\n"
    "WHERE role = 'assistant'\n"
    "AND parent_message_id IS NOT NULL\n"
    "AND version_index >= 0\n"
    ") AS ranked\n"
    "WHERE messages.id = ranked.id\n"
    "AND messages.version_index != ranked.new_index";

// One slot per reply version; runs after the renumbering so the rows it
// covers are already free of duplicates.
constexpr std::string_view kSlotIndexSql =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_messages_assistant_version_slot\n"
    "ON messages (conversation_id, parent_message_id, version_index)\n"
    "WHERE role = 'assistant'\n"
    "AND parent_message_id IS NOT NULL\n"
    "AND version_index >= 0";

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260825_000003_fix_assistant_version_slots"; }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.execute_raw_sql(kRenumberSql));
    return schema.execute_raw_sql(kSlotIndexSql);
  }

  Result<void> down(SchemaManager& schema) const override {
    // The renumbering is kept; only the index goes.
    return schema.execute_raw_sql("DROP INDEX IF EXISTS idx_messages_assistant_version_slot");
  }
};

}  // namespace v20260825_000003

const Migration& m20260825_000003_fix_assistant_version_slots() {
  static const v20260825_000003::Step step;
  return step;
}

}  // namespace tarsk::migration
