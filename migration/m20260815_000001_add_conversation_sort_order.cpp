#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260815_000001 {

// Each conversation's position is the number of conversations of its group
// that come before it: within a category, most recently updated first; among
// conversations without a category, pinned ones first, then most recently
// updated. Equal update times fall back to the smaller id.
constexpr std::string_view kNumberCategorized = R"(
            UPDATE conversations
            SET sort_order = (
                SELECT COUNT(*)
                FROM conversations AS c2
                WHERE c2.category_id = conversations.category_id
                  AND (
                    c2.updated_at > conversations.updated_at
                    OR (
                      c2.updated_at = conversations.updated_at
                      AND c2.id < conversations.id
                    )
                  )
            )
            WHERE category_id IS NOT NULL
        )";

constexpr std::string_view kNumberUncategorized = R"(
            UPDATE conversations
            SET sort_order = (
                SELECT COUNT(*)
                FROM conversations AS c2
                WHERE c2.category_id IS NULL
                  AND (
                    c2.is_pinned > conversations.is_pinned
                    OR (
                      c2.is_pinned = conversations.is_pinned
                      AND (
                        c2.updated_at > conversations.updated_at
                        OR (
                          c2.updated_at = conversations.updated_at
                          AND c2.id < conversations.id
                        )
                      )
                    )
                  )
            )
            WHERE category_id IS NULL
        )";

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260815_000001_add_conversation_sort_order"; }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::add_column(
        "conversations", Column("sort_order").integer().not_null().default_int(0))));
    TRY(schema.execute_raw_sql(kNumberCategorized));
    TRY(schema.execute_raw_sql(kNumberUncategorized));
    return schema.create_index(Index("idx_conversations_category_active_root_sort")
                                   .table("conversations")
                                   .col("category_id")
                                   .col("is_archived")
                                   .col("parent_conversation_id")
                                   .col("sort_order")
                                   .if_not_exists());
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.drop_index("idx_conversations_category_active_root_sort", IfExists::Yes));
    return schema.alter_table(TableAlter::drop_column("conversations", "sort_order"));
  }
};

}  // namespace v20260815_000001

const Migration& m20260815_000001_add_conversation_sort_order() {
  static const v20260815_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
