#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20250115_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20250115_000001_add_knowledge_base_icon_sort"; }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.alter_table(
        TableAlter::add_column("knowledge_bases", Column("icon_type").string().null())));
    TRY(schema.alter_table(
        TableAlter::add_column("knowledge_bases", Column("icon_value").string().null())));
    TRY(schema.alter_table(TableAlter::add_column(
        "knowledge_bases", Column("sort_order").integer().not_null().default_int(0))));
    return {};
  }

  Result<void> down(SchemaManager& /*schema*/) const override {
    // The columns stay when this step is reverted.
    return {};
  }
};

}  // namespace v20250115_000001

const Migration& m20250115_000001_add_knowledge_base_icon_sort() {
  static const v20250115_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
