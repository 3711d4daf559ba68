#include <cstdio>

#include "app/startup/database.hpp"
#include "base/log.hpp"

int main() {
  using namespace tarsk;
  auto home = app::home_folder();
  if (!home) {
    std::fprintf(stderr, "tarsk: %s\n", home.error().message.c_str());
    return 1;
  }
  if (auto made = app::ensure_home_folder(*home); !made) {
    std::fprintf(stderr, "tarsk: %s\n", made.error().message.c_str());
    return 1;
  }
  auto db = app::open_app_database(*home / "tarsk.db");
  if (!db) {
    std::fprintf(stderr, "tarsk: database setup failed: %s\n", db.error().message.c_str());
    return 1;
  }
  return 0;
}
