#pragma once

// Kept for the tests not yet moved to tests/e2e_support/.
#include "tests/e2e_support/program_run.hpp"
