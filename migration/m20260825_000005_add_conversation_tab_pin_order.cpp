#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {
namespace {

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

}  // namespace

const Migration& m20260825_000005_add_conversation_tab_pin_order() {
  static const Step step;
  return step;
}

}  // namespace tarsk::migration
