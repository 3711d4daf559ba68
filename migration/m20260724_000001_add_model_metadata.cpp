#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260724_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260724_000001_add_model_metadata"; }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.alter_table(
        TableAlter::add_column("models", Column("max_output_tokens").big_integer().null())));
    TRY(schema.alter_table(
        TableAlter::add_column("models", Column("metadata_state_json").text().null())));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::drop_column("models", "metadata_state_json")));
    TRY(schema.alter_table(TableAlter::drop_column("models", "max_output_tokens")));
    return {};
  }
};

}  // namespace v20260724_000001

const Migration& m20260724_000001_add_model_metadata() {
  static const v20260724_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
