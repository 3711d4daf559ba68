#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {
namespace {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20250106_000001_add_message_status"; }

  Result<void> up(SchemaManager& schema) const override {
    return schema.alter_table(TableAlter::add_column(
        "messages", Column("status").string().not_null().default_text("complete")));
  }

  Result<void> down(SchemaManager& schema) const override {
    return schema.alter_table(TableAlter::drop_column("messages", "status"));
  }
};

}  // namespace

const Migration& m20250106_000001_add_message_status() {
  static const Step step;
  return step;
}

}  // namespace tarsk::migration
