#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20250120_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20250120_000001_add_message_timing"; }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.alter_table(
        TableAlter::add_column("messages", Column("tokens_per_second").double_().null())));
    TRY(schema.alter_table(
        TableAlter::add_column("messages", Column("first_token_latency_ms").big_integer().null())));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::drop_column("messages", "tokens_per_second")));
    TRY(schema.alter_table(TableAlter::drop_column("messages", "first_token_latency_ms")));
    return {};
  }
};

}  // namespace v20250120_000001

const Migration& m20250120_000001_add_message_timing() {
  static const v20250120_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
