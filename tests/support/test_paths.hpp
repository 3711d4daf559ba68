#pragma once

// Where the tests find the source tree, the built programs and the outside
// programs they drive. The values are written into one generated source file
// at configure time, so no compile command line carries an absolute path and
// objects compiled in one clone are reused from the cache by another.

#include <string>

namespace tarsk::testing {

// The repository root and the folder of the built programs.
const std::string& source_dir();
const std::string& bin_dir();
// The built `tarsk` program.
std::string tarsk_program();

// Outside programs, each empty when the configure step did not find it.
const std::string& sqlite3_cli();
const std::string& tinyproxy_program();
const std::string& microsocks_program();
const std::string& rclone_program();

}  // namespace tarsk::testing
