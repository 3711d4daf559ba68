/*
 * Creates tables for projects, threads and messages, with an index for finding the children of
 * each parent, and drops them children first on the way down. A thread points to its project
 * through project_id and a message to its thread through thread_id. These links are plain columns
 * with no foreign key declared, so the database neither rejects an unknown parent nor removes
 * children when a parent is deleted; code that writes these tables has to see to both.
 */
#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260810_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260810_000001_add_acp_tables"; }

  Result<void> up(SchemaManager& schema) const override {
    // Times are stored as strings here, so SQL compares them as text. Sorting by them is
    // chronological only if every writer uses one format whose text order matches time order.
    TRY(schema.create_table(Table("acp_projects")
                                .if_not_exists()
                                .col(Column("id").string().not_null().primary_key())
                                .col(Column("name").string().not_null())
                                .col(Column("root_path").string().not_null())
                                .col(Column("created_at").string().not_null())
                                .col(Column("updated_at").string().not_null())
                                .col(Column("last_opened_at").string().null())));
    // An insert that omits runtime_status gets "idle"; acp_session_id and mode_id may stay NULL.
    TRY(schema.create_table(
        Table("acp_threads")
            .if_not_exists()
            .col(Column("id").string().not_null().primary_key())
            .col(Column("project_id").string().not_null())
            .col(Column("agent_id").string().not_null())
            .col(Column("title").string().not_null())
            .col(Column("acp_session_id").string().null())
            .col(Column("runtime_status").string().not_null().default_text("idle"))
            .col(Column("mode_id").string().null())
            .col(Column("created_at").string().not_null())
            .col(Column("updated_at").string().not_null())));
    TRY(schema.create_index(
        Index("idx_acp_threads_project_id").table("acp_threads").col("project_id")));
    TRY(schema.create_table(Table("acp_messages")
                                .if_not_exists()
                                .col(Column("id").string().not_null().primary_key())
                                .col(Column("thread_id").string().not_null())
                                .col(Column("role").string().not_null())
                                .col(Column("content").text().not_null())
                                .col(Column("status").string().null())
                                .col(Column("attachments_json").text().null())
                                .col(Column("meta_json").text().null())
                                .col(Column("created_at").string().not_null())));
    // Finds a thread's messages but does not order them; a query wanting them by created_at still
    // has to sort.
    TRY(schema.create_index(
        Index("idx_acp_messages_thread_id").table("acp_messages").col("thread_id")));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    // The indexes go with their tables.
    TRY(schema.drop_table("acp_messages", IfExists::No));
    // Each drop requires its table to exist. If acp_threads were missing, down would stop here
    // with an error, acp_messages already dropped and acp_projects still in place.
    TRY(schema.drop_table("acp_threads", IfExists::No));
    TRY(schema.drop_table("acp_projects", IfExists::No));
    return {};
  }
};

}  // namespace v20260810_000001

// The step is built on the first call and lives until the program ends, so callers may keep the
// reference but must not delete it.
const Migration& m20260810_000001_add_acp_tables() {
  static const v20260810_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
