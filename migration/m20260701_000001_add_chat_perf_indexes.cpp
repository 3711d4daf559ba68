/*
 * Adds composite indexes on messages and conversations, and removes them again in reverse order.
 * No table data changes in either direction. Column order matters in each index: the leading
 * columns are meant for equality tests, and the later ones then supply sorted rows or narrow the
 * match further.
 */
#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260701_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260701_000001_add_chat_perf_indexes"; }

  Result<void> up(SchemaManager& schema) const override {
    // With conversation_id and is_active fixed, entries lie in created_at order, and id settles
    // equal times, so such a listing needs no separate sort.
    TRY(schema.create_index(Index("idx_messages_conv_active_created_id")
                                .table("messages")
                                .col("conversation_id")
                                .col("is_active")
                                .col("created_at")
                                .col("id")
                                .if_not_exists()));
    TRY(schema.create_index(Index("idx_messages_conv_parent_role_version")
                                .table("messages")
                                .col("conversation_id")
                                .col("parent_message_id")
                                .col("role")
                                .col("version_index")
                                .if_not_exists()));
    // Puts role ahead of parent_message_id, so a search by conversation and role can seek without
    // knowing the parent; the index above needs the parent first.
    TRY(schema.create_index(Index("idx_messages_conv_role_parent")
                                .table("messages")
                                .col("conversation_id")
                                .col("role")
                                .col("parent_message_id")
                                .if_not_exists()));
    // Leaves out is_active so that active and inactive messages come back in one created_at
    // sequence; the first index is sorted by time only within a single is_active value.
    TRY(schema.create_index(Index("idx_messages_conv_created_id")
                                .table("messages")
                                .col("conversation_id")
                                .col("created_at")
                                .col("id")
                                .if_not_exists()));
    TRY(schema.create_index(Index("idx_conversations_active_order")
                                .table("conversations")
                                .col("is_archived")
                                .col("is_pinned")
                                .col("updated_at")
                                .if_not_exists()));
    // Without is_pinned in between, updated_at order runs across pinned and unpinned rows alike.
    TRY(schema.create_index(Index("idx_conversations_archived_order")
                                .table("conversations")
                                .col("is_archived")
                                .col("updated_at")
                                .if_not_exists()));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    // IfExists::Yes lets down finish even if only some of the indexes are there.
    TRY(schema.drop_index("idx_conversations_archived_order", IfExists::Yes));
    TRY(schema.drop_index("idx_conversations_active_order", IfExists::Yes));
    TRY(schema.drop_index("idx_messages_conv_created_id", IfExists::Yes));
    TRY(schema.drop_index("idx_messages_conv_role_parent", IfExists::Yes));
    TRY(schema.drop_index("idx_messages_conv_parent_role_version", IfExists::Yes));
    TRY(schema.drop_index("idx_messages_conv_active_created_id", IfExists::Yes));
    return {};
  }
};

}  // namespace v20260701_000001

const Migration& m20260701_000001_add_chat_perf_indexes() {
  static const v20260701_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
