#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {
namespace {

class Step final : public Migration {
 public:
  std::string_view name() const override {
    return "m20260825_000004_add_conversation_multi_model_preferences";
  }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::add_column(
        "conversations", Column("multi_model_targets_json").text().not_null().default_text("[]"))));
    return schema.alter_table(TableAlter::add_column(
        "conversations",
        Column("multi_model_continuation_mode").text().not_null().default_text("selected")));
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.alter_table(
        TableAlter::drop_column("conversations", "multi_model_continuation_mode")));
    return schema.alter_table(TableAlter::drop_column("conversations", "multi_model_targets_json"));
  }
};

}  // namespace

const Migration& m20260825_000004_add_conversation_multi_model_preferences() {
  static const Step step;
  return step;
}

}  // namespace tarsk::migration
