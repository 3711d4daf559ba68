#include "cadrel-kit/api/exchange.hpp"

namespace cadrel {

namespace http = tarsk::base::http;

namespace {

// How often a wait looks at the stop token.
constexpr std::chrono::milliseconds kStopPoll{50};

ApiError from_http(const http::HttpError& error) {
  if (error.kind == http::HttpError::Kind::Timeout) return ApiError::timeout();
  return ApiError::network(error.message);
}

std::string read_error_body(http::ResponseStream& stream, std::stop_token stop) {
  std::string body;
  for (;;) {
    auto chunk = next_body_chunk(stream, stop);
    if (!chunk) return {};  // an unreadable body counts as empty
    if (!*chunk) return body;
    body += **chunk;
  }
}

}  // namespace

ApiClientConfig client_config_from(const ApiClientSettings& settings) {
  return ApiClientConfig{.api_key = settings.api_key,
                         .base_url = settings.base_url,
                         .timeout = settings.timeout,
                         .custom_headers = settings.custom_headers};
}

std::expected<http::ResponseStream, ApiError> open_api_exchange(const ApiClientConfig& config,
                                                                ApiExchange exchange,
                                                                std::stop_token stop) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = config.base_url + exchange.path;
  for (auto& [name, value] : exchange.headers)
    request.headers.push_back({std::move(name), std::move(value)});
  for (const auto& [name, value] : config.custom_headers) request.headers.push_back({name, value});
  request.body = std::move(exchange.body);
  request.total_timeout = config.timeout;
  request.low_speed_limit = 0;       // the whole-request time-out is the only limit
  request.send_at_most_once = true;  // a model call: never sent twice

  auto stream = http::HttpEngine::shared().open(std::move(request));
  if (!stream) return std::unexpected(from_http(stream.error()));

  http::ResponseHead head;
  for (;;) {
    if (stop.stop_requested()) {
      stream->cancel();
      return std::unexpected(ApiError::network("request cancelled"));
    }
    auto wait = stream->wait_head(http::Clock::now() + kStopPoll);
    if (wait.kind == http::HeadWait::Kind::TimedOut) continue;
    if (wait.kind == http::HeadWait::Kind::Error) return std::unexpected(from_http(wait.error));
    head = std::move(wait.head);
    break;
  }
  if (head.status == 429) return std::unexpected(ApiError::rate_limit());
  if (head.status == 401) return std::unexpected(ApiError::authentication("Invalid API key"));
  if (head.status >= 400) {
    std::string body = read_error_body(*stream, stop);
    if (exchange.prompt_too_long && body.find("prompt is too long") != std::string::npos)
      return std::unexpected(ApiError::prompt_too_long(std::move(body)));
    return std::unexpected(
        ApiError::http(static_cast<std::uint16_t>(head.status), std::move(body)));
  }
  return std::move(*stream);
}

std::expected<std::optional<std::string>, ApiError> next_body_chunk(http::ResponseStream& stream,
                                                                    std::stop_token stop) {
  for (;;) {
    if (stop.stop_requested()) {
      stream.cancel();
      return std::unexpected(ApiError::network("request cancelled"));
    }
    auto item = stream.next(http::Clock::now() + kStopPoll);
    switch (item.kind) {
      case http::StreamItem::Kind::TimedOut:
        continue;
      case http::StreamItem::Kind::Data:
        return std::optional(std::move(item.data));
      case http::StreamItem::Kind::End:
        return std::optional<std::string>();
      case http::StreamItem::Kind::Error:
        return std::unexpected(ApiError::network(item.error.message));
    }
  }
}

}  // namespace cadrel
