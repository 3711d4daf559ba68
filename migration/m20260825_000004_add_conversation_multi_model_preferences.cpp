/*
 * Adds two required text columns to the conversations table, a JSON list and a mode word, and
 * drops them again in reverse order. The accessor at the end hands out one shared step object.
 */
#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260825_000004 {

class Step final : public Migration {
 public:
  std::string_view name() const override {
    return "m20260825_000004_add_conversation_multi_model_preferences";
  }

  Result<void> up(SchemaManager& schema) const override {
    // SQLite adds a NOT NULL column to a table only with a non-null default, so stored
    // conversations read as '[]' and 'selected'. If this first change fails, TRY returns before
    // the second is attempted.
    TRY(schema.alter_table(TableAlter::add_column(
        "conversations", Column("multi_model_targets_json").text().not_null().default_text("[]"))));
    return schema.alter_table(TableAlter::add_column(
        "conversations",
        Column("multi_model_continuation_mode").text().not_null().default_text("selected")));
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.alter_table(
        TableAlter::drop_column("conversations", "multi_model_continuation_mode")));
    return schema.alter_table(TableAlter::drop_column("conversations", "multi_model_targets_json"));
  }
};

}  // namespace v20260825_000004

const Migration& m20260825_000004_add_conversation_multi_model_preferences() {
  static const v20260825_000004::Step step;
  return step;
}

}  // namespace tarsk::migration
