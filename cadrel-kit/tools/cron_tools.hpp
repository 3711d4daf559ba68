#pragma once

// CronCreate, CronDelete and CronList keep named jobs with a schedule text
// and a command in a store they share ("cron_1", "cron_2", …). A job is a
// record only: the schedule is not parsed and nothing runs.

#include <memory>
#include <vector>

#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

// The three tools sharing one new empty store.
std::vector<std::shared_ptr<Tool>> make_cron_tools();

}  // namespace cadrel
