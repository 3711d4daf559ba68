#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20250718_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20250718_000001_add_sdk_context_backup"; }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.alter_table(
        TableAlter::add_column("agent_sessions", Column("sdk_context_backup_json").text().null())));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::drop_column("agent_sessions", "sdk_context_backup_json")));
    return {};
  }
};

}  // namespace v20250718_000001

const Migration& m20250718_000001_add_sdk_context_backup() {
  static const v20250718_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
