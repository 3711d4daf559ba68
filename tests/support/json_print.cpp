/*
 * Prints through the project's own compact writer, which is compiled here once for the tests.
 */
#include "tests/support/json_print.hpp"

#include <nlohmann/json.hpp>

#include <ostream>

#include "base/json/value.hpp"

namespace nlohmann {

void PrintTo(const ordered_json& value, std::ostream* out) {
  *out << tarsk::base::json::compact(value);
}

}  // namespace nlohmann
