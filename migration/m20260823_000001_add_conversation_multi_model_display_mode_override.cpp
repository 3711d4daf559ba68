#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {
namespace {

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

}  // namespace

const Migration& m20260823_000001_add_conversation_multi_model_display_mode_override() {
  static const Step step;
  return step;
}

}  // namespace tarsk::migration
