#pragma once

// A temporary home folder for the coding-CLI and Codex tests: HOME points
// at it; USERPROFILE, XDG_CONFIG_HOME and CODEX_HOME are unset; PATH is a
// folder of fake programs followed by /usr/bin and /bin; the file-creation
// mask is the program's own (077). Everything is put back at the end.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core::testing {

class CodingCliHome {
 public:
  CodingCliHome();
  ~CodingCliHome();
  CodingCliHome(const CodingCliHome&) = delete;
  CodingCliHome& operator=(const CodingCliHome&) = delete;

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path operator/(const std::string& relative) const { return home_ / relative; }
  // An executable `name` in the fake-program folder running the shell script.
  void add_program(const std::string& name, const std::string& script) const;
  // Writes a file below the home (folders created) with the given mode.
  void write(const std::string& relative, std::string_view bytes, mode_t mode = 0600) const;
  std::string read(const std::string& relative) const;
  bool exists(const std::string& relative) const;
  mode_t mode(const std::string& relative) const;

 private:
  ::tarsk::testing::TempDir dir_;
  std::filesystem::path home_;
  std::filesystem::path bin_;
  std::vector<std::unique_ptr<::tarsk::testing::ScopedEnv>> env_;
  mode_t saved_umask_;
};

// Python's tomllib reading of a TOML text, as JSON with sorted keys
// (`json.dumps(..., sort_keys=True)`), or "error: ..." when it refuses it.
std::string tomllib_json(std::string_view toml);

}  // namespace tarsk::core::testing
