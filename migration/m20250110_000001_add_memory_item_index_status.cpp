#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20250110_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20250110_000001_add_memory_item_index_status"; }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::add_column(
        "memory_items", Column("index_status").string().not_null().default_text("pending"))));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::drop_column("memory_items", "index_status")));
    return {};
  }
};

}  // namespace v20250110_000001

const Migration& m20250110_000001_add_memory_item_index_status() {
  static const v20250110_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
