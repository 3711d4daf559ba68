#pragma once

// Test files made once per build tree by a shell script (ImageMagick, cwebp
// and the like): the script runs in a temporary folder that is then renamed
// into place under build/test-fixtures/, named after the script's hash, so a
// changed script makes them anew and test processes running at once never
// see half of them.

#include <filesystem>
#include <string>
#include <string_view>

namespace tarsk::testing {

// The folder holding what `script` made (run with `sh -c` in that folder;
// it must exit 0). Fails the calling test (ADD_FAILURE) and returns an empty
// path when the script fails.
std::filesystem::path script_fixtures(std::string_view script);

}  // namespace tarsk::testing
