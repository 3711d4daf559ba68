#pragma once

#include <string_view>

#include "migration/schema_manager.hpp"

namespace tarsk::migration {

// One step of the schema's history. Stateless: `name` is the stem of the
// source file that defines it and its key in the ledger; `up` applies it and
// `down` reverts it as far as it defines a reverse. Both stop at the first
// failing statement and return its error.
class Migration {
 public:
  virtual ~Migration() = default;
  virtual std::string_view name() const = 0;
  virtual Result<void> up(SchemaManager& schema) const = 0;
  virtual Result<void> down(SchemaManager& schema) const = 0;
};

}  // namespace tarsk::migration
