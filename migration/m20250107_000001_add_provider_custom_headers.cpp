#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20250107_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20250107_000001_add_provider_custom_headers"; }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.alter_table(
        TableAlter::add_column("providers", Column("custom_headers").string().null())));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::drop_column("providers", "custom_headers")));
    return {};
  }
};

}  // namespace v20250107_000001

const Migration& m20250107_000001_add_provider_custom_headers() {
  static const v20250107_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
