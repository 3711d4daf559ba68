#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20250118_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20250118_000001_add_knowledge_document_type"; }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::add_column(
        "knowledge_documents", Column("doc_type").string().not_null().default_text("file"))));
    return {};
  }

  Result<void> down(SchemaManager& /*schema*/) const override {
    // The column stays when this step is reverted.
    return {};
  }
};

}  // namespace v20250118_000001

const Migration& m20250118_000001_add_knowledge_document_type() {
  static const v20250118_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
