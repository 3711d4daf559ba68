#pragma once

// Comparing JSON values as documents: the same values, however their
// objects order their members.

#include "base/json/value.hpp"

namespace tarsk::base::json {

// True when both hold the same values, each object's members compared
// whatever their order (a member repeated by the strict reader counts as
// often as it appears); arrays compare element by element.
bool same_members(const Json& a, const Json& b);

}  // namespace tarsk::base::json
