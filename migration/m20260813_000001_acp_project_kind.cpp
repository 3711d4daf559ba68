#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260813_000001 {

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

}  // namespace v20260813_000001

const Migration& m20260813_000001_acp_project_kind() {
  static const v20260813_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
