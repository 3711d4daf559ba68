#pragma once

#include <string>

namespace cadrel {

// A random version-4 UUID in its 36-character lower-case text form.
std::string random_uuid_v4();

}  // namespace cadrel
