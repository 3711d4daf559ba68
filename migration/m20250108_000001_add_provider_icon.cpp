/*
 * Provides a named migration step that leaves the schema as it is: up and down both ignore the
 * manager and report success, so neither can fail.
 */
#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {
namespace {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20250108_000001_add_provider_icon"; }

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

const Migration& m20250108_000001_add_provider_icon() {
  static const Step step;
  return step;
}

}  // namespace tarsk::migration
