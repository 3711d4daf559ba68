/*
 * Creates the roles table on the way up and drops it, rows included, on the way down. The step
 * keeps no state of its own: both directions work only through the SchemaManager passed in, and an
 * error from it ends the method and goes back to the caller.
 */
#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260627_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260627_000001_add_roles"; }

  Result<void> up(SchemaManager& schema) const override {
    // A roles table that already exists is left as it is, so success here does not prove that
    // every column below is present.
    TRY(schema.create_table(
        Table("roles")
            .if_not_exists()
            .col(Column("id").string().not_null().primary_key())
            .col(Column("name").string().not_null())
            .col(Column("description").text().null())
            .col(Column("system_prompt").text().not_null())
            .col(Column("opening_message").text().null())
            .col(Column("opening_questions_json").text().not_null().default_text("[]"))
            .col(Column("tags_json").text().not_null().default_text("[]"))
            .col(Column("avatar").string().null())
            .col(Column("avatar_type").string().null())
            .col(Column("avatar_value").text().null())
            .col(Column("temperature").double_().null())
            .col(Column("top_p").double_().null())
            .col(Column("source_kind").string().not_null().default_text("local"))
            .col(Column("source_ref").string().null())
            .col(Column("created_at").big_integer().not_null())
            .col(Column("updated_at").big_integer().not_null())));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    // IfExists::No makes a missing table an error, so a second down in a row fails.
    TRY(schema.drop_table("roles", IfExists::No));
    return {};
  }
};

}  // namespace v20260627_000001

const Migration& m20260627_000001_add_roles() {
  static const v20260627_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
