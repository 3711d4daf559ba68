/*
 * Adds two JSON list columns to the roles table and drops them on the way down. Both directions
 * succeed without doing anything if the table is absent, and skip a column already in the wanted
 * state, so either can be repeated.
 */
#include <string_view>

#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260806_000001 {

constexpr std::string_view kTable = "roles";

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260806_000001_add_role_capability_bindings"; }

  Result<void> up(SchemaManager& schema) const override {
    // A failed lookup is returned as an error; only a clear "no such table" ends in success.
    if (!TRY(schema.has_table(kTable))) return {};
    // The default gives existing roles an empty list, which NOT NULL requires once the table has
    // rows.
    TRY(schema.add_column_if_missing(
        kTable, Column("enabled_mcp_server_ids_json").text().not_null().default_text("[]")));
    TRY(schema.add_column_if_missing(
        kTable, Column("enabled_skill_names_json").text().not_null().default_text("[]")));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    if (!TRY(schema.has_table(kTable))) return {};
    TRY(schema.drop_column_if_present(kTable, "enabled_mcp_server_ids_json"));
    TRY(schema.drop_column_if_present(kTable, "enabled_skill_names_json"));
    return {};
  }
};

}  // namespace v20260806_000001

const Migration& m20260806_000001_add_role_capability_bindings() {
  static const v20260806_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
