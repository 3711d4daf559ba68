#pragma once

// A fake `xdg-open` put first on PATH for the life of the object: each run
// appends its arguments to a log instead of opening anything, so tests see
// what the program handed to the desktop (and that nothing was handed over
// when it refused).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace tarsk::testing {

class FakeXdgOpen {
 public:
  FakeXdgOpen();
  ~FakeXdgOpen();
  FakeXdgOpen(const FakeXdgOpen&) = delete;
  FakeXdgOpen& operator=(const FakeXdgOpen&) = delete;

  // The argument lists of the runs since the last call, oldest first; the
  // log is emptied.
  std::vector<std::vector<std::string>> take_runs();

 private:
  TempDir bin_;
  std::optional<std::string> saved_path_;
};

}  // namespace tarsk::testing
