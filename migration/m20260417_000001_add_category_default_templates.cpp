#include <vector>

#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260417_000001 {

constexpr const char* kTable = "conversation_categories";

class Step final : public Migration {
 public:
  std::string_view name() const override {
    return "m20260417_000001_add_category_default_templates";
  }

  Result<void> up(SchemaManager& schema) const override {
    // All six statements are built first, then run in order; the first
    // failure stops the rest.
    const std::vector<TableAlter> statements = {
        TableAlter::add_column(kTable, Column("default_provider_id").string().null()),
        TableAlter::add_column(kTable, Column("default_model_id").string().null()),
        TableAlter::add_column(kTable, Column("default_temperature").double_().null()),
        TableAlter::add_column(kTable, Column("default_max_tokens").big_integer().null()),
        TableAlter::add_column(kTable, Column("default_top_p").double_().null()),
        TableAlter::add_column(kTable, Column("default_frequency_penalty").double_().null()),
    };
    for (const auto& statement : statements) TRY(schema.alter_table(statement));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    const std::vector<TableAlter> statements = {
        TableAlter::drop_column(kTable, "default_frequency_penalty"),
        TableAlter::drop_column(kTable, "default_top_p"),
        TableAlter::drop_column(kTable, "default_max_tokens"),
        TableAlter::drop_column(kTable, "default_temperature"),
        TableAlter::drop_column(kTable, "default_model_id"),
        TableAlter::drop_column(kTable, "default_provider_id"),
    };
    for (const auto& statement : statements) TRY(schema.alter_table(statement));
    return {};
  }
};

}  // namespace v20260417_000001

const Migration& m20260417_000001_add_category_default_templates() {
  static const v20260417_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
