#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20250117_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override {
    return "m20250117_000001_add_knowledge_base_chunking_config";
  }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.alter_table(
        TableAlter::add_column("knowledge_bases", Column("chunk_size").integer().null())));
    TRY(schema.alter_table(
        TableAlter::add_column("knowledge_bases", Column("chunk_overlap").integer().null())));
    TRY(schema.alter_table(
        TableAlter::add_column("knowledge_bases", Column("separator").string().null())));
    return {};
  }

  Result<void> down(SchemaManager& /*schema*/) const override {
    // The columns stay when this step is reverted.
    return {};
  }
};

}  // namespace v20250117_000001

const Migration& m20250117_000001_add_knowledge_base_chunking_config() {
  static const v20250117_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
