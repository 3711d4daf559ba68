#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260924_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260924_000001_add_model_icon"; }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::add_column("models", Column("icon").text().null())));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::drop_column("models", "icon")));
    return {};
  }
};

}  // namespace v20260924_000001

const Migration& m20260924_000001_add_model_icon() {
  static const v20260924_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
