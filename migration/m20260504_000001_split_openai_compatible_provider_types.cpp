#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {
namespace {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260504_000001_split_openai_compatible_provider_types"; }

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

const Migration& m20260504_000001_split_openai_compatible_provider_types() {
  static const Step step;
  return step;
}

}  // namespace tarsk::migration
