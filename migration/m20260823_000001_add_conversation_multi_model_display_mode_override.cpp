#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260823_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override {
    return "m20260823_000001_add_conversation_multi_model_display_mode_override";
  }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::add_column(
        "conversations", Column("multi_model_display_mode_override").text().null())));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.alter_table(
        TableAlter::drop_column("conversations", "multi_model_display_mode_override")));
    return {};
  }
};

}  // namespace v20260823_000001

const Migration& m20260823_000001_add_conversation_multi_model_display_mode_override() {
  static const v20260823_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
