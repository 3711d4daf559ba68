#pragma once

#include <chrono>
#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

// The model test commands: `test_model`, `cancel_model_test`,
// `get_model_test_config`.
std::vector<CommandSpec> model_test_commands();

// The time limit `test_model` runs under: 120 seconds, unless the
// environment variable TARSK_MODEL_TEST_TIMEOUT_MS holds a positive whole
// number of milliseconds (tests shorten the limit this way).
std::chrono::milliseconds model_test_time_limit();

}  // namespace tarsk::app
