#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20250122_000001 {

// Stored reasoning moves into the content, wrapped in think tags ahead of
// the answer; the thinking column is emptied but kept.
constexpr std::string_view kMergeSql =
    "UPDATE messages\n"
    "SET content = '<think>' || char(10) || thinking || char(10) || '</think>' || char(10, 10) || "
    "content,\n"
    "thinking = NULL\n"
    "WHERE thinking IS NOT NULL AND thinking != ''";

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20250122_000001_merge_thinking_to_content"; }

  Result<void> up(SchemaManager& schema) const override {
    return schema.execute_raw_sql(kMergeSql);
  }

  Result<void> down(SchemaManager&) const override {
    // Merged content stays merged.
    return {};
  }
};

}  // namespace v20250122_000001

const Migration& m20250122_000001_merge_thinking_to_content() {
  static const v20250122_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
