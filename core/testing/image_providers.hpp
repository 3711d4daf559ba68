#pragma once

// Providers of image models for the drawing tests: an enabled provider with
// one active key and an enabled Image model carrying an adapter
// configuration, written through the repositories as the commands write them.

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/error.hpp"
#include "core/types/provider_type.hpp"

namespace tarsk::core::image_testing {

// The new provider's id. Its key is `secret`, sealed with `master_key`.
Result<std::string> add_image_provider(const DbPool& pool, const MasterKey& master_key,
                                       ProviderType type, const std::string& api_host,
                                       const std::string& secret = "sk-1");

// Replaces the provider's models by one enabled Image model.
Result<void> save_image_model(const DbPool& pool, const std::string& provider_id,
                              const std::string& model_id,
                              const nlohmann::ordered_json& image_config);

}  // namespace tarsk::core::image_testing
