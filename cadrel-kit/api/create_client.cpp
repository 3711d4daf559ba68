#include "cadrel-kit/api/create_client.hpp"

#include "cadrel-kit/api/anthropic.hpp"
#include "cadrel-kit/api/exchange.hpp"
#include "cadrel-kit/api/openai.hpp"

namespace cadrel {

ResolvedApiClient create_api_client(const ApiClientOptions& options,
                                    const EnvironmentSource& environment) {
  ApiClientSettings settings = resolve_api_client_settings(options, environment);
  ApiClientConfig config = client_config_from(settings);
  const bool openai = settings.kind == ApiClientKind::ChatCompletions;
  std::shared_ptr<const ApiClient> client;
  if (openai) {
    client = std::make_shared<const ChatCompletionsClient>(std::move(config));
  } else {
    client = std::make_shared<const AnthropicMessagesClient>(std::move(config));
  }
  return ResolvedApiClient{
      .model = std::move(settings.model), .client = std::move(client), .is_openai_format = openai};
}

}  // namespace cadrel
