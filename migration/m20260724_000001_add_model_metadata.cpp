#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {
namespace {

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

}  // namespace

const Migration& m20260724_000001_add_model_metadata() {
  static const Step step;
  return step;
}

}  // namespace tarsk::migration
