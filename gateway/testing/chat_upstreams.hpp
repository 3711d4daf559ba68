#pragma once

// Providers for the chat route's tests and benchmark: stored, enabled, with
// one key, pointing at a loopback upstream.

#include <string>
#include <vector>

#include "core/db.hpp"

namespace tarsk::gateway::testing {

struct TestModel {
  std::string model_id;
  std::vector<std::string> aliases = {};
  bool enabled = true;
};

struct TestProvider {
  std::string name;
  std::string api_host;   // "http://127.0.0.1:PORT"
  std::string plain_key;  // stored encrypted with test_master_key(); "" for none
  std::vector<TestModel> models;
  std::string type = "openai";
  bool enabled = true;
  std::string custom_headers = {};  // the stored JSON object text; "" for none
};

// Stores the provider (its models and key) and returns its id. Throws on a
// database failure.
std::string add_test_provider(const core::DbPool& db, const TestProvider& provider);

// Sets `sort_order` of each listed provider to its place in the list.
void order_test_providers(const core::DbPool& db, const std::vector<std::string>& ids);

// Stores the settings with `gateway_auto_model_routing` set as given.
void set_auto_routing(const core::DbPool& db, bool on);

}  // namespace tarsk::gateway::testing
