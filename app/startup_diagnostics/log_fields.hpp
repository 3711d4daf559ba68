#pragma once

// The structured log line writer lives in base/; application code names it
// in its own namespace.
#include "base/log_fields.hpp"

namespace tarsk::app {

using base::log::log_line;
using base::log::LogField;
using base::log::quote_log_value;

}  // namespace tarsk::app
