#include <cstdio>

#include "app/startup/database.hpp"

int main() {
  using namespace tarsk;
  auto fail = [](const core::CoreError& error) {
    std::fprintf(stderr, "tarsk: %s\n", error.display().c_str());
    return 1;
  };
  auto home = app::home_folder();
  if (!home) return fail(home.error());
  if (auto made = app::ensure_home_folder(*home); !made) return fail(made.error());
  auto db = app::open_app_database(*home);
  if (!db) return fail(db.error());
  return 0;
}
