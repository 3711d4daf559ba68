/*
 * Adds three nullable columns to mcp_servers, two integer timeouts and a string for headers, and
 * drops the same three on the way down. Each statement runs through TRY, so the first error ends
 * the method and goes back to the caller.
 */
#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20240103_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20240103_000001_add_mcp_timeout_headers"; }

  Result<void> up(SchemaManager& schema) const override {
    // None of the three columns has a default, so servers stored before this step read NULL in
    // them.
    TRY(schema.alter_table(
        TableAlter::add_column("mcp_servers", Column("discover_timeout_secs").integer().null())));
    TRY(schema.alter_table(
        TableAlter::add_column("mcp_servers", Column("execute_timeout_secs").integer().null())));
    TRY(schema.alter_table(
        TableAlter::add_column("mcp_servers", Column("headers_json").string().null())));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.alter_table(TableAlter::drop_column("mcp_servers", "discover_timeout_secs")));
    TRY(schema.alter_table(TableAlter::drop_column("mcp_servers", "execute_timeout_secs")));
    TRY(schema.alter_table(TableAlter::drop_column("mcp_servers", "headers_json")));
    return {};
  }
};

}  // namespace v20240103_000001

const Migration& m20240103_000001_add_mcp_timeout_headers() {
  static const v20240103_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
