#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {
namespace {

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

}  // namespace

const Migration& m20250117_000001_add_knowledge_base_chunking_config() {
  static const Step step;
  return step;
}

}  // namespace tarsk::migration
