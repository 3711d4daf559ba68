#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20240102_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20240102_000001_add_token_fields"; }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.alter_table(
        TableAlter::add_column("messages", Column("prompt_tokens").integer().null())));
    TRY(schema.alter_table(
        TableAlter::add_column("messages", Column("completion_tokens").integer().null())));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::drop_column("messages", "prompt_tokens")));
    TRY(schema.alter_table(TableAlter::drop_column("messages", "completion_tokens")));
    return {};
  }
};

}  // namespace v20240102_000001

const Migration& m20240102_000001_add_token_fields() {
  static const v20240102_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
