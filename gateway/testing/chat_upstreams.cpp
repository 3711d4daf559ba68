/*
 * Fills the database a test gateway reads with providers, models and keys, going through the
 * repository functions. The provider record is stored first, because its id ties the headers,
 * models and key that follow to it. Each write passes through checked, which turns a failed result
 * into an exception carrying the error's display text.
 */
#include "gateway/testing/chat_upstreams.hpp"

#include <stdexcept>

#include "core/crypto.hpp"
#include "core/repo/provider/provider_inputs.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/repo/settings_store.hpp"
#include "gateway/testing/test_gateway.hpp"

namespace tarsk::gateway::testing {
namespace {

template <typename T>
T checked(core::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().display());
  return std::move(*result);
}

// Overload resolution prefers this plain function for Result<void>, which has no value to move
// out.
void checked(core::Result<void> result) {
  if (!result) throw std::runtime_error(result.error().display());
}

}  // namespace

std::string add_test_provider(const core::DbPool& db, const TestProvider& provider) {
  core::CreateProviderInput input;
  input.name = provider.name;
  auto type = core::ProviderType::from_key(provider.type);
  if (!type) throw std::runtime_error("unknown provider type " + provider.type);
  input.provider_type = *type;
  input.api_host = provider.api_host;
  input.enabled = provider.enabled;
  const core::ProviderConfig stored = checked(core::create_provider_record(db, input));
  if (!provider.custom_headers.empty()) {
    core::UpdateProviderInput update;
    update.custom_headers = provider.custom_headers;
    checked(core::update_provider_record(db, stored.id, update));
  }
  std::vector<core::Model> models;
  for (const auto& test_model : provider.models) {
    core::Model model;
    model.provider_id = stored.id;
    model.model_id = test_model.model_id;
    model.name = test_model.model_id;
    model.enabled = test_model.enabled;
    model.aliases = test_model.aliases;
    models.push_back(std::move(model));
  }
  checked(core::replace_provider_models(db, stored.id, models));
  // The key is sealed with test_master_key(), so a gateway needs that same master key to open it.
  // Its first three characters are passed along unsealed: "sk-fast" gives "sk-". An empty key adds
  // no key record.
  if (!provider.plain_key.empty()) {
    const std::string sealed =
        checked(core::encrypt_secret(provider.plain_key, *test_master_key()));
    checked(core::add_provider_key_record(db, stored.id, sealed, provider.plain_key.substr(0, 3)));
  }
  return stored.id;
}

void order_test_providers(const core::DbPool& db, const std::vector<std::string>& ids) {
  checked(core::write_provider_order(db, ids));
}

void set_auto_routing(const core::DbPool& db, bool on) {
  // The store takes the settings whole, so loading them first carries the other fields over.
  core::AppSettings settings = core::load_settings_or_default(db);
  settings.gateway_auto_model_routing = on;
  checked(core::store_settings(db, settings));
}

}  // namespace tarsk::gateway::testing
