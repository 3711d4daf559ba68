#pragma once

// The migrated database of the repository and listing tests, with a writer
// of provider rows and a model builder.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/testing/migrated_database.hpp"
#include "core/types/model.hpp"

namespace tarsk::core::provider_testing {

class ProviderDbTest : public db_testing::MigratedDatabaseTest {
 protected:
  // A stored provider row with the given columns; the rest take fixed values.
  void insert_provider(const std::string& id, const std::string& type = "openai",
                       std::optional<std::string> builtin_id = std::nullopt, int enabled = 1,
                       int sort_order = 0, long long created_at = 100,
                       const std::string& api_host = "https://example.com",
                       std::optional<std::string> aws_region = std::nullopt);

  // An enabled chat model named after its id unless `name` is given.
  static Model model(const std::string& model_id, const std::string& name = "",
                     std::vector<std::string> aliases = {});
};

}  // namespace tarsk::core::provider_testing
