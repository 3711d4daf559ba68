#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260807_000001 {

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

}  // namespace v20260807_000001

const Migration& m20260807_000001_add_conversation_context_message_limit() {
  static const v20260807_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
