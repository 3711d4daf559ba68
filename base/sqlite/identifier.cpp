/*
 * Copies a name between double quotes, doubling inner ones: a"b becomes "a""b".
 */
#include "base/sqlite/identifier.hpp"

namespace tarsk::base::sqlite {

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace tarsk::base::sqlite
