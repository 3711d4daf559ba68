#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20250720_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20250720_000001_add_provider_builtin_id"; }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.alter_table(
        TableAlter::add_column("providers", Column("builtin_id").string().null())));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::drop_column("providers", "builtin_id")));
    return {};
  }
};

}  // namespace v20250720_000001

const Migration& m20250720_000001_add_provider_builtin_id() {
  static const v20250720_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
