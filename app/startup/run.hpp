#pragma once

// The process entry of the program (everything but `tarsk invoke`):
// diagnostics first (log file, start-up phase record, panic hook, watchdog),
// a log of the environment, the shell (command table, hosts, plugins in
// their fixed order, each followed by its diagnostic marker), the bridge,
// then the set-up handler on the main loop and the loop itself until a
// signal or `force_quit` ends it. Never returns: the process ends here with
// the loop's exit code, 1 when the shell cannot be built or the database
// cannot be opened, 101 when the configuration cannot be generated or
// start-up stops, or 0 for a second launch handed to the running instance.
//
// Environment:
//   TARSK_LOG                 level threshold (error, warn, info, debug, trace)
//   TARSK_LOG_FILE            the diagnostic log file (default ~/.tarsk/logs/tarsk.log)
//   TARSK_WAIT_FOR_INTERFACE  "1": leave presenting the main window to the
//                             interface; otherwise the headless host presents
//                             it itself once set-up is done
//   TARSK_NOTIFIER_FILE       also append every native message as one JSON
//                             line {"title","text","level"} to this file

namespace tarsk::app {

[[noreturn]] void run(int argc, char** argv);

}  // namespace tarsk::app
