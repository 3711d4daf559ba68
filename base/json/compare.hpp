#pragma once

// Comparing JSON values as documents: the same values, however their
// objects order their members; or exactly the same values.

#include "base/json/value.hpp"

namespace tarsk::base::json {

// True when both hold the same values, each object's members compared
// whatever their order (a member repeated by the strict reader counts as
// often as it appears); arrays compare element by element.
bool same_members(const Json& a, const Json& b);

// True when both are the same value down to how the strict reader builds
// it: the same kind of each value (a number unsigned, signed or a double
// alike, -0.0 apart from 0.0), objects with the same members in the same
// order, repeats included. For comparing two readers of one text.
bool identical(const Json& a, const Json& b);

}  // namespace tarsk::base::json
