#include <string_view>

#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260812_000001 {

constexpr std::string_view kTable = "acp_threads";

// Numbers the threads of each project from 0, most recently updated first,
// ties by id. The thread itself is not counted.
constexpr std::string_view kNumberThreads =
    "UPDATE acp_threads\n"
    "SET sort_order = (\n"
    "SELECT COUNT(*) FROM acp_threads AS t2\n"
    "WHERE t2.project_id = acp_threads.project_id\n"
    "AND (\n"
    "t2.updated_at > acp_threads.updated_at\n"
    "OR (t2.updated_at = acp_threads.updated_at AND t2.id < acp_threads.id)\n"
    ")\n"
    ")";

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260812_000001_acp_thread_pin_sort"; }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.add_column_if_missing(kTable,
                                     Column("is_pinned").integer().not_null().default_int(0)));
    TRY(schema.add_column_if_missing(kTable,
                                     Column("sort_order").integer().not_null().default_int(0)));
    TRY(schema.execute_raw_sql(kNumberThreads));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.drop_column_if_present(kTable, "sort_order"));
    TRY(schema.drop_column_if_present(kTable, "is_pinned"));
    return {};
  }
};

}  // namespace v20260812_000001

const Migration& m20260812_000001_acp_thread_pin_sort() {
  static const v20260812_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
