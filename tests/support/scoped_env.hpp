#pragma once

// An environment variable set (or unset) for one scope, and put back as it
// was at the end of it.

#include <optional>
#include <string>

namespace tarsk::testing {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it when there is no value.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace tarsk::testing
