#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20250719_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20250719_000001_add_skill_states"; }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.create_table(Table("skill_states")
                                .if_not_exists()
                                .col(Column("name").string().not_null().primary_key())
                                .col(Column("enabled").integer().not_null().default_int(1))
                                .col(Column("updated_at").integer().not_null())));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.drop_table("skill_states", IfExists::No));
    return {};
  }
};

}  // namespace v20250719_000001

const Migration& m20250719_000001_add_skill_states() {
  static const v20250719_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
