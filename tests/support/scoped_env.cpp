/*
 * Changes one environment variable and remembers its former state, with an unset variable kept
 * distinct from an empty one, so that the destructor can restore either.
 */
#include "tests/support/scoped_env.hpp"

#include <cstdlib>

namespace tarsk::testing {
namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before put changes the variable.
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  put(name_, value);
}

ScopedEnv::~ScopedEnv() { put(name_, saved_); }

}  // namespace tarsk::testing
