#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260825_000001 {

// Seeds the always-on note once; an existing "global" row is kept as it is.
constexpr std::string_view kSeedGlobalNote =
    "INSERT INTO memory_l1 (id, enabled, markdown, revision, updated_at)\n"
    "    SELECT 'global', 1, '', 0, datetime('now')\n"
    "    WHERE NOT EXISTS (SELECT 1 FROM memory_l1 WHERE id = 'global')";

// Namespaces with an embedding provider are recalled automatically.
constexpr std::string_view kActivateEmbeddedNamespaces =
    "UPDATE memory_namespaces\n"
    "    SET activation_mode = 'auto', migration_review_required = 0\n"
    "    WHERE embedding_provider IS NOT NULL\n"
    "    AND trim(embedding_provider) != ''";

// Namespaces without one can only be reached through the memory tool and are
// flagged so the user reviews them.
constexpr std::string_view kRestrictUnembeddedNamespaces =
    "UPDATE memory_namespaces\n"
    "    SET activation_mode = 'tool_only', migration_review_required = 1\n"
    "    WHERE embedding_provider IS NULL\n"
    "    OR trim(embedding_provider) = ''";

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260825_000001_add_memory_l1_and_activation"; }

  Result<void> up(SchemaManager& schema) const override {
    TRY(schema.create_table(Table("memory_l1")
                                .if_not_exists()
                                .col(Column("id").text().not_null().primary_key())
                                .col(Column("enabled").integer().not_null().default_int(1))
                                .col(Column("markdown").text().not_null().default_text(""))
                                .col(Column("revision").big_integer().not_null().default_int(0))
                                .col(Column("updated_at").text().not_null())));
    TRY(schema.execute_raw_sql(kSeedGlobalNote));
    TRY(schema.alter_table(TableAlter::add_column(
        "memory_namespaces",
        Column("activation_mode").text().not_null().default_text("tool_only"))));
    TRY(schema.alter_table(TableAlter::add_column(
        "memory_namespaces",
        Column("migration_review_required").integer().not_null().default_int(0))));
    TRY(schema.execute_raw_sql(kActivateEmbeddedNamespaces));
    TRY(schema.execute_raw_sql(kRestrictUnembeddedNamespaces));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    TRY(schema.alter_table(
        TableAlter::drop_column("memory_namespaces", "migration_review_required")));
    TRY(schema.alter_table(TableAlter::drop_column("memory_namespaces", "activation_mode")));
    TRY(schema.drop_table("memory_l1", IfExists::No));
    return {};
  }
};

}  // namespace v20260825_000001

const Migration& m20260825_000001_add_memory_l1_and_activation() {
  static const v20260825_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
