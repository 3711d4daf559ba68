#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20261231_000001 {

// The anchor of a message row (core/repo/conversation/message_order.hpp):
// the rowid of the question a reply version answers, when that question is
// in the same conversation, else the row's own rowid.
constexpr std::string_view kAnchorOf =
    "CASE WHEN {row}.role = 'assistant' AND {row}.version_index >= 0 THEN "
    "COALESCE((SELECT question.rowid FROM messages AS question WHERE question.id = "
    "{row}.parent_message_id AND question.conversation_id = {row}.conversation_id), {row}.rowid) "
    "ELSE {row}.rowid END";

std::string anchor_of(std::string_view row) {
  std::string sql(kAnchorOf);
  for (std::size_t at = sql.find("{row}"); at != std::string::npos; at = sql.find("{row}", at)) {
    sql.replace(at, 5, row);
    at += row.size();
  }
  return sql;
}

// Conversation order used to compute the anchor on every read (a look-up of
// the question for every reply), which doubled reading a long conversation
// in order. The anchor is now kept in the row: written with it (by the
// trigger, for a writer that leaves it out) and indexed after the stamp, so
// that a read in order walks an index.
class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20261231_000001_add_message_order_anchor"; }

  Result<void> up(SchemaManager& schema) const override {
    Column anchor("order_anchor");
    anchor.integer().null();
    TRY(schema.add_column_if_missing("messages", anchor));
    TRY(schema.execute_raw_sql("UPDATE messages SET order_anchor = " + anchor_of("messages")));
    TRY(schema.execute_raw_sql(
        "CREATE TRIGGER IF NOT EXISTS messages_order_anchor AFTER INSERT ON messages WHEN "
        "new.order_anchor IS NULL BEGIN UPDATE messages SET order_anchor = " +
        anchor_of("new") + " WHERE rowid = new.rowid; END"));
    TRY(schema.drop_index("idx_messages_conv_active_created_id", IfExists::Yes));
    TRY(schema.drop_index("idx_messages_conv_created_id", IfExists::Yes));
    TRY(schema.create_index(Index("idx_messages_conv_active_order")
                                .table("messages")
                                .col("conversation_id")
                                .col("is_active")
                                .col("created_at")
                                .col("order_anchor")
                                .if_not_exists()));
    TRY(schema.create_index(Index("idx_messages_conv_order")
                                .table("messages")
                                .col("conversation_id")
                                .col("created_at")
                                .col("order_anchor")
                                .if_not_exists()));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.drop_index("idx_messages_conv_order", IfExists::Yes));
    TRY(schema.drop_index("idx_messages_conv_active_order", IfExists::Yes));
    TRY(schema.execute_raw_sql("DROP TRIGGER IF EXISTS messages_order_anchor"));
    TRY(schema.drop_column_if_present("messages", "order_anchor"));
    TRY(schema.create_index(Index("idx_messages_conv_active_created_id")
                                .table("messages")
                                .col("conversation_id")
                                .col("is_active")
                                .col("created_at")
                                .col("id")
                                .if_not_exists()));
    TRY(schema.create_index(Index("idx_messages_conv_created_id")
                                .table("messages")
                                .col("conversation_id")
                                .col("created_at")
                                .col("id")
                                .if_not_exists()));
    return {};
  }
};

}  // namespace v20261231_000001

const Migration& m20261231_000001_add_message_order_anchor() {
  static const v20261231_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
