#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {
namespace {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20250123_000001_add_category_system_prompt"; }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.alter_table(
        TableAlter::add_column("conversation_categories", Column("system_prompt").text().null())));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::drop_column("conversation_categories", "system_prompt")));
    return {};
  }
};

}  // namespace

const Migration& m20250123_000001_add_category_system_prompt() {
  static const Step step;
  return step;
}

}  // namespace tarsk::migration
