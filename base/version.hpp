#pragma once

#include <string_view>

namespace tarsk::base {

// The version of the native package, as the User-Agent of outgoing requests
// and the start-up diagnostics carry it. (The version the application
// reports about itself is its own setting of the application context.)
#define TARSK_PACKAGE_VERSION "0.0.1"
inline constexpr std::string_view kPackageVersion = TARSK_PACKAGE_VERSION;

}  // namespace tarsk::base
