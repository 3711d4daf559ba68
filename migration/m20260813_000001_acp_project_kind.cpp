#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {
namespace {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260813_000001_acp_project_kind"; }

  Result<void> up(SchemaManager& schema) const override {
    if (TRY(schema.has_column("acp_projects", "kind"))) return {};
    TRY(schema.alter_table(TableAlter::add_column(
        "acp_projects", Column("kind").string().not_null().default_text("project"))));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    if (!TRY(schema.has_column("acp_projects", "kind"))) return {};
    TRY(schema.alter_table(TableAlter::drop_column("acp_projects", "kind")));
    return {};
  }
};

}  // namespace

const Migration& m20260813_000001_acp_project_kind() {
  static const Step step;
  return step;
}

}  // namespace tarsk::migration
