#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20250113_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override {
    return "m20250113_000001_add_memory_namespace_settings";
  }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::add_column(
        "memory_namespaces", Column("embedding_dimensions").integer().null())));
    TRY(schema.alter_table(TableAlter::add_column("memory_namespaces",
                                                  Column("retrieval_threshold").float_().null())));
    TRY(schema.alter_table(
        TableAlter::add_column("memory_namespaces", Column("retrieval_top_k").integer().null())));
    return {};
  }

  Result<void> down(SchemaManager& /*schema*/) const override {
    // The columns stay when this step is reverted.
    return {};
  }
};

}  // namespace v20250113_000001

const Migration& m20250113_000001_add_memory_namespace_settings() {
  static const v20250113_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
