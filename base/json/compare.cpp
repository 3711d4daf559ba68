/*
 * Compares two JSON values by walking them together, recursing into objects and arrays and leaving
 * scalars to the library's ==. One comparison pairs object members by search, the other goes
 * through them in step; both check sizes before they look at any member.
 */
#include "base/json/compare.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <vector>

namespace tarsk::base::json {

bool same_members(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    // Each member of `a` pairs with an unpaired member of `b` of the same
    // name and value.
    std::vector<bool> paired(b.size(), false);
    for (auto member = a.begin(); member != a.end(); ++member) {
      bool found = false;
      std::size_t i = 0;
      for (auto other = b.begin(); other != b.end() && !found; ++other, ++i) {
        // A member already paired is passed over, so two equal members in `a` need two in `b`.
        if (paired[i] || other.key() != member.key() || !same_members(*member, *other)) continue;
        paired[i] = found = true;
      }
      if (!found) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_members(a[i], b[i])) return false;
    return true;
  }
  // Scalars of different number kinds compare by value here, so 5 equals 5.0; an object against an
  // array is unequal.
  return a == b;
}

bool identical(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // The sizes are equal, so checking `x` alone also keeps `y` in range.
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !identical(*x, *y)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!identical(a[i], b[i])) return false;
    return true;
  }
  if (a.is_number_float()) {
    // == holds 0.0 and -0.0 equal, so the sign is compared as well.
    return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a == b;
  }
  return a == b;
}

}  // namespace tarsk::base::json
