#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20250123_000001 {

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

}  // namespace v20250123_000001

const Migration& m20250123_000001_add_category_system_prompt() {
  static const v20250123_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
