#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260518_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260518_000001_add_builtin_model_deletions"; }

  Result<void> up(SchemaManager& schema) const override {
    return schema.create_table(Table("builtin_model_deletions")
                                   .if_not_exists()
                                   .col(Column("builtin_id").string().not_null())
                                   .col(Column("model_id").string().not_null())
                                   .col(Column("deleted_at").integer().not_null())
                                   .primary_key({"builtin_id", "model_id"}));
  }

  Result<void> down(SchemaManager& schema) const override {
    return schema.drop_table("builtin_model_deletions", IfExists::Yes);
  }
};

}  // namespace v20260518_000001

const Migration& m20260518_000001_add_builtin_model_deletions() {
  static const v20260518_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
