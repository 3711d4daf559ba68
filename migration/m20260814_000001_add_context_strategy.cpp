#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260814_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260814_000001_add_context_strategy"; }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::add_column(
        "conversations", Column("context_strategy_override").text().null())));
    // Every conversation gets a strategy named after its old compression switch.
    return schema.execute_raw_sql(
        "UPDATE conversations SET context_strategy_override = CASE WHEN context_compression <> 0 "
        "THEN 'smart_summary' ELSE 'raw_truncate' END");
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::drop_column("conversations", "context_strategy_override")));
    return {};
  }
};

}  // namespace v20260814_000001

const Migration& m20260814_000001_add_context_strategy() {
  static const v20260814_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
