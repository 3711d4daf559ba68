#pragma once

// The crash report of the previous run (app/startup_diagnostics/crash_session.hpp),
// for the interface to show and dismiss. Both are synchronous commands.
//
//   get_previous_crash_report {}            -> the pending report (its nine keys in
//                                              order) or null; fetching changes nothing
//   acknowledge_previous_crash_report {id}  -> null; deletes the pending file and
//                                              forgets the report
//
// Errors: the crash diagnostics' initialization error; "No previous crash
// report is pending"; "Crash report identifier does not match the pending
// report" (ids compared byte for byte); "Could not remove '{path}': {error}"
// (the report stays pending). A pending file already gone counts as deleted.

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> crash_report_commands();

}  // namespace tarsk::app
