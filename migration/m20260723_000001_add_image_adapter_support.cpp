/*
 * Adds one nullable column to models and a group of nullable columns to drawing_generations, and
 * drops them in reverse order on the way down. Each column has its own alter_table call, and the
 * first error stops the sequence and is returned. Since no column has a default or a backfill,
 * rows that existed before read NULL in all of them, and readers must accept that.
 */
#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260723_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260723_000001_add_image_adapter_support"; }

  Result<void> up(SchemaManager& schema) const override {
    // The columns are added without an existence check, so up expects a schema that has none of
    // them yet.
    TRY(schema.alter_table(
        TableAlter::add_column("models", Column("image_config_json").text().null())));
    TRY(schema.alter_table(
        TableAlter::add_column("drawing_generations", Column("adapter_id").string().null())));
    TRY(schema.alter_table(TableAlter::add_column(
        "drawing_generations", Column("adapter_config_snapshot").text().null())));
    TRY(schema.alter_table(
        TableAlter::add_column("drawing_generations", Column("remote_task_id").string().null())));
    TRY(schema.alter_table(
        TableAlter::add_column("drawing_generations", Column("remote_status").string().null())));
    TRY(schema.alter_table(
        TableAlter::add_column("drawing_generations", Column("opaque_state_json").text().null())));
    // The counters start as NULL, not 0. In SQL, NULL + 1 is still NULL, so an increment on an
    // untouched row has to go through something like COALESCE(poll_count, 0) + 1.
    TRY(schema.alter_table(
        TableAlter::add_column("drawing_generations", Column("poll_count").integer().null())));
    TRY(schema.alter_table(TableAlter::add_column("drawing_generations",
                                                  Column("consecutive_errors").integer().null())));
    TRY(schema.alter_table(TableAlter::add_column("drawing_generations",
                                                  Column("last_polled_at").big_integer().null())));
    // A comparison such as deadline_at < 500 is not true for NULL, so rows without a deadline drop
    // out of that kind of filter.
    TRY(schema.alter_table(
        TableAlter::add_column("drawing_generations", Column("deadline_at").big_integer().null())));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    // Dropping a column discards its values; running up again brings back only empty columns.
    TRY(schema.alter_table(TableAlter::drop_column("drawing_generations", "deadline_at")));
    TRY(schema.alter_table(TableAlter::drop_column("drawing_generations", "last_polled_at")));
    TRY(schema.alter_table(TableAlter::drop_column("drawing_generations", "consecutive_errors")));
    TRY(schema.alter_table(TableAlter::drop_column("drawing_generations", "poll_count")));
    TRY(schema.alter_table(TableAlter::drop_column("drawing_generations", "opaque_state_json")));
    TRY(schema.alter_table(TableAlter::drop_column("drawing_generations", "remote_status")));
    TRY(schema.alter_table(TableAlter::drop_column("drawing_generations", "remote_task_id")));
    TRY(schema.alter_table(
        TableAlter::drop_column("drawing_generations", "adapter_config_snapshot")));
    TRY(schema.alter_table(TableAlter::drop_column("drawing_generations", "adapter_id")));
    TRY(schema.alter_table(TableAlter::drop_column("models", "image_config_json")));
    return {};
  }
};

}  // namespace v20260723_000001

const Migration& m20260723_000001_add_image_adapter_support() {
  static const v20260723_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
