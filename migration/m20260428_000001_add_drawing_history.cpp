/*
 * Creates two linked tables, drawing_generations for requests and drawing_images for the pictures
 * that belong to them, plus one index on each. One generation can own many images, tied by
 * generation_id. up builds the referenced table first, then the referencing one, then the indexes,
 * and returns the first error it meets. down removes both tables and the rows in them.
 */
#include "base/result.hpp"
#include "migration/migration.hpp"

namespace tarsk::migration {

// Named after the migration (not anonymous) so that every migration file
// can be compiled into one translation unit.
namespace v20260428_000001 {

class Step final : public Migration {
 public:
  std::string_view name() const override { return "m20260428_000001_add_drawing_history"; }

  Result<void> up(SchemaManager& schema) const override {
    // No column here has a default, so an insert must fill every NOT NULL one, including the three
    // JSON texts, even when there is nothing to list. parent_generation_id is nullable and has no
    // references clause: the schema accepts an id that matches no row, and deleting a parent does
    // not touch its children.
    TRY(schema.create_table(Table("drawing_generations")
                                .if_not_exists()
                                .col(Column("id").string().not_null().primary_key())
                                .col(Column("parent_generation_id").string().null())
                                .col(Column("provider_id").string().not_null())
                                .col(Column("key_id").string().not_null())
                                .col(Column("model_id").string().not_null())
                                .col(Column("api_kind").string().not_null())
                                .col(Column("action").string().not_null())
                                .col(Column("prompt").text().not_null())
                                .col(Column("parameters_json").text().not_null())
                                .col(Column("reference_file_ids_json").text().not_null())
                                .col(Column("source_image_ids_json").text().not_null())
                                .col(Column("mask_file_id").string().null())
                                .col(Column("status").string().not_null())
                                .col(Column("error_message").text().null())
                                .col(Column("response_id").string().null())
                                .col(Column("usage_json").text().null())
                                .col(Column("created_at").big_integer().not_null())
                                .col(Column("completed_at").big_integer().null())));
    // With foreign keys enforced, deleting a generation deletes its image rows. That reaches the
    // rows alone; whatever storage_path and stored_file_id refer to is not handled by the cascade.
    // width and height may be NULL, so readers have to cope with an image of unknown size.
    TRY(schema.create_table(
        Table("drawing_images")
            .if_not_exists()
            .col(Column("id").string().not_null().primary_key())
            .col(Column("generation_id").string().not_null())
            .col(Column("stored_file_id").string().not_null())
            .col(Column("storage_path").string().not_null())
            .col(Column("mime_type").string().not_null())
            .col(Column("width").integer().null())
            .col(Column("height").integer().null())
            .col(Column("revised_prompt").text().null())
            .col(Column("created_at").big_integer().not_null())
            .references("generation_id", "drawing_generations", OnDelete::Cascade)));
    // Lets queries sort or filter generations by creation time without scanning the whole table.
    TRY(schema.create_index(Index("idx_drawing_generations_created_at")
                                .if_not_exists()
                                .table("drawing_generations")
                                .col("created_at")));
    // Serves lookups of one generation's images, and the cascade as well, which has to find the
    // rows by generation_id.
    TRY(schema.create_index(Index("idx_drawing_images_generation")
                                .if_not_exists()
                                .table("drawing_images")
                                .col("generation_id")));
    return {};
  }

  Result<void> down(SchemaManager& schema) const override {
    // The images first: they reference the generations. The indexes go with
    // their tables.
    TRY(schema.drop_table("drawing_images", IfExists::No));
    TRY(schema.drop_table("drawing_generations", IfExists::No));
    return {};
  }
};

}  // namespace v20260428_000001

const Migration& m20260428_000001_add_drawing_history() {
  static const v20260428_000001::Step step;
  return step;
}

}  // namespace tarsk::migration
