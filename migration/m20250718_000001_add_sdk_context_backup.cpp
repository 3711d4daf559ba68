#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {
namespace {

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

}  // namespace

const Migration& m20250718_000001_add_sdk_context_backup() {
  static const Step step;
  return step;
}

}  // namespace tarsk::migration
