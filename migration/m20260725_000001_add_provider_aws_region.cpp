#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260725_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260725_000001_add_provider_aws_region"; }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.alter_table(
        TableAlter::add_column("providers", Column("aws_region").string().null())));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::drop_column("providers", "aws_region")));
    return {};
  }
};

}  // namespace v20260725_000001

const Migration& m20260725_000001_add_provider_aws_region() {
  static const v20260725_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
