/*
 * Supplies a migration step whose up and down both report success without touching the schema, so
 * running it in either direction leaves the database exactly as it was.
 */
#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {
namespace {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260515_000001_add_knowledge_base_index_schedule"; }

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

const Migration& m20260515_000001_add_knowledge_base_index_schedule() {
  static const Step step;
  return step;
}

}  // namespace tarsk::migration
