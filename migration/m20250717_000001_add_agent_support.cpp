/*
 * Gives conversations a mode and tool_executions an approval_status, then creates the
 * agent_sessions table. The statements run in that order and the first error is returned without
 * trying the rest. Reverting is partial: down removes the table together with its rows.
 */
#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20250717_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20250717_000001_add_agent_support"; }

  Result<void> up(SchemaManager& schema) const override {
    // Conversations that predate this step take 'chat'; without a default, NOT NULL could not hold
    // for rows already in the table.
    TRY(schema.alter_table(TableAlter::add_column(
        "conversations", Column("mode").string().not_null().default_text("chat"))));
    TRY(schema.alter_table(
        TableAlter::add_column("tool_executions", Column("approval_status").string().null())));
    // An insert needs just id, conversation_id and the two timestamps: permission_mode then
    // becomes 'default', runtime_status 'idle' and both totals 0, while cwd and sdk_context_json
    // stay NULL. The timestamps are strings here, not integers as in conversation_summaries.
    TRY(schema.create_table(
        Table("agent_sessions")
            .if_not_exists()
            .col(Column("id").string().not_null().primary_key())
            .col(Column("conversation_id").string().not_null())
            .col(Column("cwd").string().null())
            .col(Column("permission_mode").string().not_null().default_text("default"))
            .col(Column("runtime_status").string().not_null().default_text("idle"))
            .col(Column("sdk_context_json").text().null())
            .col(Column("total_tokens").integer().not_null().default_int(0))
            .col(Column("total_cost_usd").double_().not_null().default_real(0.0))
            .col(Column("created_at").string().not_null())
            .col(Column("updated_at").string().not_null())));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    // conversations.mode and tool_executions.approval_status stay.
    TRY(schema.drop_table("agent_sessions", IfExists::No));
    return {};
  }
};

}  // namespace v20250717_000001

const Migration& m20250717_000001_add_agent_support() {
  static const v20250717_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
