#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260827_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override {
    return "m20260827_000001_add_role_opening_questions_v2";
  }

  Result<void> up(SchemaManager& schema) const override {
    if (!TRY(schema.has_table("roles"))) return {};
    return schema.add_column_if_missing("roles", Column("opening_questions_v2_json").text().null());
  }

  Result<void> down(SchemaManager& schema) const override {
    if (!TRY(schema.has_table("roles"))) return {};
    return schema.drop_column_if_present("roles", "opening_questions_v2_json");
  }
};

}  // namespace v20260827_000001

const Migration& m20260827_000001_add_role_opening_questions_v2() {
  static const v20260827_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
