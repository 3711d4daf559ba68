/*
 * Adds an integer context_compression column to conversations and a conversation_summaries table
 * with an index on its conversation_id. up goes column, table, index; down starts from the other
 * end, with the table first and the column last.
 */
#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20250105_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20250105_000001_context_compression"; }

  Result<void> up(SchemaManager& schema) const override {
    // NOT NULL needs the default here: conversations already stored have no value for the new
    // column and take 0.
    TRY(schema.alter_table(TableAlter::add_column(
        "conversations", Column("context_compression").integer().not_null().default_int(0))));
    // Where the database enforces foreign keys, deleting a conversation deletes its summaries too.
    // Only id is unique, so the schema allows several summaries for one conversation.
    TRY(schema.create_table(
        Table("conversation_summaries")
            .if_not_exists()
            .col(Column("id").string().not_null().primary_key())
            .col(Column("conversation_id").string().not_null())
            .col(Column("summary_text").string().not_null())
            .col(Column("compressed_until_message_id").string().null())
            .col(Column("token_count").integer().null())
            .col(Column("model_used").string().null())
            .col(Column("created_at").integer().not_null())
            .col(Column("updated_at").integer().not_null())
            .references("conversation_id", "conversations", OnDelete::Cascade)));
    return schema.create_index(
        Index("idx_conv_summaries_conv_id").table("conversation_summaries").col("conversation_id"));
  }

  Result<void> down(SchemaManager& schema) const override {
    // The index needs no statement of its own, since it goes with its table.
    TRY(schema.drop_table("conversation_summaries", IfExists::No));
    return schema.alter_table(TableAlter::drop_column("conversations", "context_compression"));
  }
};

}  // namespace v20250105_000001

const Migration& m20250105_000001_context_compression() {
  static const v20250105_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
