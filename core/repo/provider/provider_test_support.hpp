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
                       std::optional<std::string> aws_region = std::nullopt) {
    auto quoted = [](const std::optional<std::string>& text) {
      return text ? "'" + *text + "'" : std::string("NULL");
    };
    exec(
        "INSERT INTO providers (id, name, provider_type, api_host, aws_region, enabled, "
        "builtin_id, sort_order, created_at, updated_at) VALUES ('" +
        id + "', 'Name " + id + "', '" + type + "', '" + api_host + "', " + quoted(aws_region) +
        ", " + std::to_string(enabled) + ", " + quoted(builtin_id) + ", " +
        std::to_string(sort_order) + ", " + std::to_string(created_at) + ", " +
        std::to_string(created_at) + ")");
  }

  static Model model(const std::string& model_id, const std::string& name = "",
                     std::vector<std::string> aliases = {}) {
    Model m;
    m.model_id = model_id;
    m.name = name.empty() ? model_id : name;
    m.capabilities = {ModelCapability::TextChat};
    m.enabled = true;
    m.aliases = std::move(aliases);
    return m;
  }
};

}  // namespace tarsk::core::provider_testing
