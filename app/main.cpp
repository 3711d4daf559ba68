#include <cstdio>

#include "app/startup/database.hpp"
#include "core/crypto.hpp"
#include "core/storage_paths.hpp"

int main() {
  using namespace tarsk;
  auto fail = [](const std::string& text) {
    std::fprintf(stderr, "tarsk: %s\n", text.c_str());
    return 1;
  };
  auto home = app::home_folder();
  if (!home) return fail(home.error().display());
  if (auto made = app::ensure_home_folder(*home); !made) return fail(made.error().display());
  if (auto docs = core::ensure_documents_dirs(); !docs) return fail(docs.error().display());
  auto master_key = core::load_or_create_master_key(*home);
  if (!master_key) return fail(master_key.error().message);
  auto db = app::open_app_database(*home);
  if (!db) return fail(db.error().display());
  return 0;
}
