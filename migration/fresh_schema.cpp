#include "migration/fresh_schema.hpp"

namespace tarsk::migration {
namespace {

#include "migration/fresh_database.inc"
#include "migration/fresh_schema.inc"

}  // namespace

FreshSchema fresh_schema() { return {kFreshSchemaThrough, kFreshSchemaSql, kFreshRowsSql}; }

FreshImage fresh_image() {
  return {kFreshDatabaseThrough, kFreshDatabaseBytes,
          std::span<const unsigned char>(kFreshDatabaseDeflated)};
}

}  // namespace tarsk::migration
