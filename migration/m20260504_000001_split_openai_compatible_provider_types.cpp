#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260504_000001 {

// Providers made from these four templates used to run as plain
// OpenAI-compatible providers; they now have provider types of their own.
constexpr std::string_view kSplitSql =
    "UPDATE providers\n"
    "               SET provider_type = CASE builtin_id\n"
    "                   WHEN 'deepseek' THEN 'deepseek'\n"
    "                   WHEN 'xai' THEN 'xai'\n"
    "                   WHEN 'glm' THEN 'glm'\n"
    "                   WHEN 'siliconflow' THEN 'siliconflow'\n"
    "                   ELSE provider_type\n"
    "               END\n"
    "               WHERE builtin_id IN ('deepseek', 'xai', 'glm', 'siliconflow')";

constexpr std::string_view kRevertSql =
    "UPDATE providers\n"
    "               SET provider_type = 'openai'\n"
    "               WHERE builtin_id IN ('deepseek', 'xai', 'glm', 'siliconflow')";

class Step final : public Migration {
 public:
  std::string_view name() const override {
    return "m20260504_000001_split_openai_compatible_provider_types";
  }

  Result<void> up(SchemaManager& schema) const override {
    return schema.execute_raw_sql(kSplitSql);
  }

  Result<void> down(SchemaManager& schema) const override {
    return schema.execute_raw_sql(kRevertSql);
  }
};

}  // namespace v20260504_000001

const Migration& m20260504_000001_split_openai_compatible_provider_types() {
  static const v20260504_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
