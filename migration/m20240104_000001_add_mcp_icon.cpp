#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20240104_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20240104_000001_add_mcp_icon"; }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.alter_table(
        TableAlter::add_column("mcp_servers", Column("icon_type").string().null())));
    TRY(schema.alter_table(
        TableAlter::add_column("mcp_servers", Column("icon_value").string().null())));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::drop_column("mcp_servers", "icon_type")));
    TRY(schema.alter_table(TableAlter::drop_column("mcp_servers", "icon_value")));
    return {};
  }
};

}  // namespace v20240104_000001

const Migration& m20240104_000001_add_mcp_icon() {
  static const v20240104_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
