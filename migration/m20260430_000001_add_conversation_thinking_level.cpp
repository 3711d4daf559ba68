/*
 * Adds a nullable thinking_level string to conversations and drops it again on the way down. There
 * is no default, so conversations stored earlier hold NULL, and code reading the column has to
 * accept that as a value.
 */
#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {
namespace {

class Step final : public Migration {
 public:
  std::string_view name() const override {
    return "m20260430_000001_add_conversation_thinking_level";
  }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.alter_table(
        TableAlter::add_column("conversations", Column("thinking_level").string().null())));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::drop_column("conversations", "thinking_level")));
    return {};
  }
};

}  // namespace

const Migration& m20260430_000001_add_conversation_thinking_level() {
  static const Step step;
  return step;
}

}  // namespace tarsk::migration
