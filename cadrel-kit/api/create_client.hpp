#pragma once

// The engine's choice of its own model client when it is handed none: the
// settings resolved from options and environment (client_settings.hpp) and
// the Messages-API or chat-completions client they name, sharing one config.

#include <memory>
#include <string>

#include "cadrel-kit/api/client.hpp"
#include "cadrel-kit/api/client_settings.hpp"

namespace cadrel {

struct ResolvedApiClient {
  std::string model;
  std::shared_ptr<const ApiClient> client;
  bool is_openai_format = false;
};

ResolvedApiClient create_api_client(const ApiClientOptions& options,
                                    const EnvironmentSource& environment = process_environment());

}  // namespace cadrel
