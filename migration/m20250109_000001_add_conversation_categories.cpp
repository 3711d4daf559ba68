/*
 * Creates the conversation_categories table and gives conversations a nullable category_id column.
 * down works in reverse, column before table, and stops at the first error, so a failed column
 * drop leaves the table in place.
 */
#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20250109_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20250109_000001_add_conversation_categories"; }

  Result<void> up(SchemaManager& schema) const override {
    // sort_order and is_collapsed fall back to 0 when an insert omits them. name and both
    // timestamps are NOT NULL without a default, so every insert has to supply them.
    TRY(schema.create_table(Table("conversation_categories")
                                .if_not_exists()
                                .col(Column("id").string().not_null().primary_key())
                                .col(Column("name").string().not_null())
                                .col(Column("icon_type").string().null())
                                .col(Column("icon_value").string().null())
                                .col(Column("sort_order").integer().not_null().default_int(0))
                                .col(Column("is_collapsed").integer().not_null().default_int(0))
                                .col(Column("created_at").integer().not_null())
                                .col(Column("updated_at").integer().not_null())));
    // Existing conversations get NULL. The column has no references clause, so the schema neither
    // checks the id against conversation_categories nor clears it when a category is deleted.
    TRY(schema.alter_table(
        TableAlter::add_column("conversations", Column("category_id").string().null())));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::drop_column("conversations", "category_id")));
    return schema.drop_table("conversation_categories", IfExists::No);
  }
};

}  // namespace v20250109_000001

const Migration& m20250109_000001_add_conversation_categories() {
  static const v20250109_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
