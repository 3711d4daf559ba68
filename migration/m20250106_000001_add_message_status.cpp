#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20250106_000001 {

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

}  // namespace v20250106_000001

const Migration& m20250106_000001_add_message_status() {
  static const v20250106_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
