#include "base/result.hpp"
#include "migration/migration.hpp"
#include "migration/migrator.hpp"

namespace tarsk::migration {

Column backup_home_id_column() {
  Column column("home_id");
  column.text().null();
  return column;
}

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20261230_000001 {

// The home that wrote each local backup (core/backup/home_identity.hpp).
// The column is added only where it is missing: restore staging adds it to
// a staged database of an earlier version before it records the backups
// the restored home keeps (`backup_home_id_column`).
class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20261230_000001_add_backup_home_id"; }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.add_column_if_missing("backup_manifests", backup_home_id_column()));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.drop_column_if_present("backup_manifests", "home_id"));
    return {};
  }
};

}  // namespace v20261230_000001

const Migration& m20261230_000001_add_backup_home_id() {
  static const v20261230_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
