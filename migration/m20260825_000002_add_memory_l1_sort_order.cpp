#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260825_000002 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260825_000002_add_memory_l1_sort_order"; }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::add_column(
        "memory_l1", Column("sort_order").integer().not_null().default_int(0))));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::drop_column("memory_l1", "sort_order")));
    return {};
  }
};

}  // namespace v20260825_000002

const Migration& m20260825_000002_add_memory_l1_sort_order() {
  static const v20260825_000002::Step step;
  return step;
}

}  // namespace tarsk::migration
