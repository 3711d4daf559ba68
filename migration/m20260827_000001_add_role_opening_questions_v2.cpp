#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {
namespace {

class Step final : public Migration {
 public:
  std::string_view name() const override {
    return "m20260827_000001_add_role_opening_questions_v2";
  }

  Result<void> up(SchemaManager& schema) const override {
    if (!TRY(schema.has_table("roles"))) return {};
    if (TRY(schema.has_column("roles", "opening_questions_v2_json"))) return {};
    TRY(schema.alter_table(
        TableAlter::add_column("roles", Column("opening_questions_v2_json").text().null())));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    if (!TRY(schema.has_table("roles"))) return {};
    if (!TRY(schema.has_column("roles", "opening_questions_v2_json"))) return {};
    TRY(schema.alter_table(TableAlter::drop_column("roles", "opening_questions_v2_json")));
    return {};
  }
};

}  // namespace

const Migration& m20260827_000001_add_role_opening_questions_v2() {
  static const Step step;
  return step;
}

}  // namespace tarsk::migration
