#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {
namespace {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260811_000001_acp_project_sort_order"; }

  Result<void> up(SchemaManager& schema) const override {
    (void)schema;
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    (void)schema;
    return {};
  }
};

}  // namespace

const Migration& m20260811_000001_acp_project_sort_order() {
  static const Step step;
  return step;
}

}  // namespace tarsk::migration
