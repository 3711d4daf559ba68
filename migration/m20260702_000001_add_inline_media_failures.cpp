#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {
namespace {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260702_000001_add_inline_media_failures"; }

  Result<void> up(SchemaManager& schema) const override {
    (void)schema;
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    (void)schema;
    return {};
  }
};

}  // namespace

const Migration& m20260702_000001_add_inline_media_failures() {
  static const Step step;
  return step;
}

}  // namespace tarsk::migration
