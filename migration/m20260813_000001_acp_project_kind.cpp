#include "migration/migration.hpp"

namespace tarsk::migration {
namespace {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260813_000001_acp_project_kind"; }

  Result<void> up(SchemaManager& schema) const override {
    return schema.add_column_if_missing("acp_projects",
                                        Column("kind").string().not_null().default_text("project"));
  }

  Result<void> down(SchemaManager& schema) const override {
    return schema.drop_column_if_present("acp_projects", "kind");
  }
};

}  // namespace

const Migration& m20260813_000001_acp_project_kind() {
  static const Step step;
  return step;
}

}  // namespace tarsk::migration
