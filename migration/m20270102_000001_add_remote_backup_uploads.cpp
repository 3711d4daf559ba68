#include "base/result.hpp"
#include "migration/migration.hpp"
#include "migration/migrator.hpp"

namespace tarsk::migration {

Result<void> create_remote_backup_uploads(SchemaManager& schema) {
  TRY(schema.create_table(Table("remote_backup_uploads")
                              .if_not_exists()
                              .col(Column("id").text().not_null().primary_key())
                              .col(Column("service").text().not_null())
                              .col(Column("target").text().not_null())
                              .col(Column("file_name").text().not_null())
                              .col(Column("size").big_integer().not_null())
                              .col(Column("home_id").text().not_null())
                              .col(Column("marker").text().not_null())
                              .col(Column("state").text().not_null())
                              .col(Column("recorded_at").text().not_null())));
  TRY(schema.create_index(Index("idx_remote_backup_uploads_target")
                              .if_not_exists()
                              .table("remote_backup_uploads")
                              .col("service")
                              .col("target")));
  return {};
}

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20270102_000001 {

// The bundles this home sent to its WebDAV folders and S3 prefixes
// (core/backup/remote_upload_record.hpp), which is what makes a remote
// bundle its own. Made only where it is missing: restore staging makes it
// in a staged database of an earlier version before it writes the record
// the restored home keeps (`create_remote_backup_uploads`).
class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20270102_000001_add_remote_backup_uploads"; }

  Result<void> up(SchemaManager& schema) const override {
    return create_remote_backup_uploads(schema);
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.drop_table("remote_backup_uploads", IfExists::Yes));
    return {};
  }
};

}  // namespace v20270102_000001

const Migration& m20270102_000001_add_remote_backup_uploads() {
  static const v20270102_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
