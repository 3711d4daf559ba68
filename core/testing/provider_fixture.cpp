/*
 * Stores provider rows by building one INSERT statement as text and running it on the fixture's
 * held connection, and builds Model values in memory that never touch the database.
 */
#include "core/testing/provider_fixture.hpp"

#include <utility>

namespace tarsk::core::provider_testing {

void ProviderDbTest::insert_provider(const std::string& id, const std::string& type,
                                     std::optional<std::string> builtin_id, int enabled,
                                     int sort_order, long long created_at,
                                     const std::string& api_host,
                                     std::optional<std::string> aws_region) {
  // Turns nullopt into a bare NULL, so the column holds a real null; inside quotes it would be the
  // four-letter text.
  auto quoted = [](const std::optional<std::string>& text) {
    return text ? "'" + *text + "'" : std::string("NULL");
  };
  // The one created_at argument fills both time columns, so a new row looks as if it had never
  // been updated.
  exec(
      "INSERT INTO providers (id, name, provider_type, api_host, aws_region, enabled, "
      "builtin_id, sort_order, created_at, updated_at) VALUES ('" +
      id + "', 'Name " + id + "', '" + type + "', '" + api_host + "', " + quoted(aws_region) +
      ", " + std::to_string(enabled) + ", " + quoted(builtin_id) + ", " +
      std::to_string(sort_order) + ", " + std::to_string(created_at) + ", " +
      std::to_string(created_at) + ")");
}

Model ProviderDbTest::model(const std::string& model_id, const std::string& name,
                            std::vector<std::string> aliases) {
  Model m;
  // Leaves the fields not named here at the defaults of Model.
  m.model_id = model_id;
  m.name = name.empty() ? model_id : name;
  m.capabilities = {ModelCapability::TextChat};
  m.enabled = true;
  m.aliases = std::move(aliases);
  return m;
}

}  // namespace tarsk::core::provider_testing
