#include "migration/fresh_schema.hpp"

namespace tarsk::migration {
namespace {

#include "migration/fresh_schema.inc"

}  // namespace

FreshSchema fresh_schema() { return {kFreshSchemaThrough, kFreshSchemaSql}; }

}  // namespace tarsk::migration
