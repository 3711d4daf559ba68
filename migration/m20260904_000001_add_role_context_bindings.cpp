#include <string>
#include <utility>

#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {
namespace {

constexpr std::string_view kTable = "roles";

Result<void> add_column_if_missing(SchemaManager& schema, Column column) {
  if (TRY(schema.has_column(kTable, column.name()))) return {};
  return schema.alter_table(TableAlter::add_column(std::string(kTable), std::move(column)));
}

Result<void> drop_column_if_present(SchemaManager& schema, std::string_view column) {
  if (!TRY(schema.has_column(kTable, column))) return {};
  return schema.alter_table(TableAlter::drop_column(std::string(kTable), std::string(column)));
}

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260904_000001_add_role_context_bindings"; }

  Result<void> up(SchemaManager& schema) const override {
    if (!TRY(schema.has_table(kTable))) return {};
    TRY(add_column_if_missing(
        schema, Column("enabled_knowledge_base_ids_json").text().not_null().default_text("[]")));
    TRY(add_column_if_missing(
        schema, Column("enabled_memory_namespace_ids_json").text().not_null().default_text("[]")));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    if (!TRY(schema.has_table(kTable))) return {};
    TRY(drop_column_if_present(schema, "enabled_knowledge_base_ids_json"));
    TRY(drop_column_if_present(schema, "enabled_memory_namespace_ids_json"));
    return {};
  }
};

}  // namespace

const Migration& m20260904_000001_add_role_context_bindings() {
  static const Step step;
  return step;
}

}  // namespace tarsk::migration
