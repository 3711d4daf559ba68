#include <string_view>

#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260628_000001 {

constexpr std::string_view kTable = "roles";

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260628_000001_repair_roles_schema"; }

  Result<void> up(SchemaManager& schema) const override {
    // A roles table written before the avatar and sampling columns existed
    // survives the IF NOT EXISTS create unchanged; give it what it lacks.
    if (!TRY(schema.has_table(kTable))) return {};
    TRY(schema.add_column_if_missing(kTable, Column("avatar_type").string().null()));
    TRY(schema.add_column_if_missing(kTable, Column("avatar_value").text().null()));
    TRY(schema.add_column_if_missing(kTable, Column("temperature").double_().null()));
    TRY(schema.add_column_if_missing(kTable, Column("top_p").double_().null()));
    return {};
  }

  Result<void> down(SchemaManager& /*schema*/) const override { return {}; }
};

}  // namespace v20260628_000001

const Migration& m20260628_000001_repair_roles_schema() {
  static const v20260628_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
