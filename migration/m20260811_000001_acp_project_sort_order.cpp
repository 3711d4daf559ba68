#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260811_000001 {

// Numbers every project from 0 by creation time, ties by id: the count of
// projects at or before a project includes the project itself, hence the - 1.
constexpr std::string_view kNumberProjects =
    "UPDATE acp_projects\n"
    "SET sort_order = (\n"
    "SELECT COUNT(*) FROM acp_projects AS p2\n"
    "WHERE p2.created_at < acp_projects.created_at\n"
    "OR (p2.created_at = acp_projects.created_at AND p2.id <= acp_projects.id)\n"
    ") - 1";

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260811_000001_acp_project_sort_order"; }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::add_column(
        "acp_projects", Column("sort_order").integer().not_null().default_int(0))));
    TRY(schema.execute_raw_sql(kNumberProjects));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::drop_column("acp_projects", "sort_order")));
    return {};
  }
};

}  // namespace v20260811_000001

const Migration& m20260811_000001_acp_project_sort_order() {
  static const v20260811_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
