#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {
namespace {

class Step final : public Migration {
 public:
  std::string_view name() const override {
    return "m20260807_000001_add_conversation_context_message_limit";
  }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.alter_table(
        TableAlter::add_column("conversations", Column("context_message_limit").integer().null())));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::drop_column("conversations", "context_message_limit")));
    return {};
  }
};

}  // namespace

const Migration& m20260807_000001_add_conversation_context_message_limit() {
  static const Step step;
  return step;
}

}  // namespace tarsk::migration
