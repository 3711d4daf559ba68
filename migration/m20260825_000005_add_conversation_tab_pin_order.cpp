#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260825_000005 {

class Step final : public Migration {
 public:
  std::string_view name() const override {
    return "m20260825_000005_add_conversation_tab_pin_order";
  }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.alter_table(
        TableAlter::add_column("conversations", Column("tab_pin_order").integer().null())));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::drop_column("conversations", "tab_pin_order")));
    return {};
  }
};

}  // namespace v20260825_000005

const Migration& m20260825_000005_add_conversation_tab_pin_order() {
  static const v20260825_000005::Step step;
  return step;
}

}  // namespace tarsk::migration
