#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {
namespace {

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

}  // namespace

const Migration& m20250107_000001_add_provider_custom_headers() {
  static const Step step;
  return step;
}

}  // namespace tarsk::migration
