#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260808_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260808_000001_compression_keep_and_source"; }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::add_column(
        "conversations", Column("compression_keep_last_n").integer().null())));
    TRY(schema.alter_table(
        TableAlter::add_column("conversation_summaries", Column("source_text").text().null())));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::drop_column("conversation_summaries", "source_text")));
    TRY(schema.alter_table(TableAlter::drop_column("conversations", "compression_keep_last_n")));
    return {};
  }
};

}  // namespace v20260808_000001

const Migration& m20260808_000001_compression_keep_and_source() {
  static const v20260808_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
