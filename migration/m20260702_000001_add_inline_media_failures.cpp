/*
 * Creates a table that holds at most one failure row per message, and drops it on the way down.
 * Rows depend on messages through a cascading foreign key, so where foreign keys are enforced they
 * vanish with their message.
 */
#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260702_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260702_000001_add_inline_media_failures"; }

  Result<void> up(SchemaManager& schema) const override {
    // As message_id alone is the primary key, recording another failure for the same message has
    // to update or replace the existing row; a plain insert would be rejected.
    return schema.create_table(Table("inline_media_failures")
                                   .if_not_exists()
                                   .col(Column("message_id").string().not_null().primary_key())
                                   .col(Column("content_hash").string().not_null())
                                   .col(Column("error").text().not_null())
                                   .col(Column("updated_at").big_integer().not_null())
                                   .references("message_id", "messages", OnDelete::Cascade));
  }

  Result<void> down(SchemaManager& schema) const override {
    return schema.drop_table("inline_media_failures", IfExists::Yes);
  }
};

}  // namespace v20260702_000001

const Migration& m20260702_000001_add_inline_media_failures() {
  static const v20260702_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
