/*
 * Gives the roles table two required text columns for JSON id lists, each starting as an empty
 * list, and takes them away again. Both directions succeed without doing anything when the table
 * is absent. Each column is handled on its own, so a table that has just one of them is accepted
 * too.
 */
#include <string_view>

#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260904_000001 {

constexpr std::string_view kTable = "roles";

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260904_000001_add_role_context_bindings"; }

  Result<void> up(SchemaManager& schema) const override {
    if (!TRY(schema.has_table(kTable))) return {};
    // The default also fills roles already stored, which a NOT NULL column needs.
    TRY(schema.add_column_if_missing(
        kTable, Column("enabled_knowledge_base_ids_json").text().not_null().default_text("[]")));
    TRY(schema.add_column_if_missing(
        kTable, Column("enabled_memory_namespace_ids_json").text().not_null().default_text("[]")));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    if (!TRY(schema.has_table(kTable))) return {};
    TRY(schema.drop_column_if_present(kTable, "enabled_knowledge_base_ids_json"));
    TRY(schema.drop_column_if_present(kTable, "enabled_memory_namespace_ids_json"));
    return {};
  }
};

}  // namespace v20260904_000001

const Migration& m20260904_000001_add_role_context_bindings() {
  static const v20260904_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
