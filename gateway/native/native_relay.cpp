#include "gateway/native/native_relay.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "base/http/charset.hpp"
#include "base/json/parse.hpp"
#include "base/redact.hpp"
#include "base/unicode.hpp"
#include "core/repo/gateway/gateway_traffic_repo.hpp"
#include "gateway/body_channel.hpp"
#include "gateway/chat/gateway_api_error.hpp"

namespace tarsk::gateway {
namespace {

std::int32_t row_tokens(std::uint32_t tokens) {
  return static_cast<std::int32_t>(std::min<std::uint32_t>(tokens, INT32_MAX));
}

std::int32_t elapsed_since(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(ms, 0, INT32_MAX));
}

bool is_event_stream(const providers::ProviderResponse& answer) {
  const auto type = answer.header("content-type");
  if (!type) return false;
  for (const char c : *type) {
    if (c < 0x20 || c > 0x7E) {
      if (c != '\t') return false;
    }
  }
  return type->starts_with("text/event-stream");
}

struct NativeStreamRelay {
  providers::ProviderResponse answer;
  BodySender sender;
  NativeStreamFamily family;
  NativeRecordInputs inputs;
  int status;
  std::string url;
  std::vector<std::string> secrets;
};

void relay_native_stream(NativeStreamRelay relay, const std::stop_token& stop) {
  NativeUsageScanner scanner(relay.family);
  std::optional<std::string> error;
  bool cut = false;
  for (;;) {
    auto item = relay.answer.next_chunk(base::http::Clock::now() + std::chrono::milliseconds(100));
    using Kind = base::http::StreamItem::Kind;
    if (item.kind == Kind::TimedOut) {
      if (relay.sender->receiver_gone() || stop.stop_requested()) break;
      continue;
    }
    if (item.kind == Kind::End) break;
    if (item.kind == Kind::Error) {
      error = "Stream error: " + native_error_text(providers::describe_http_error(item.error),
                                                   relay.url, relay.secrets);
      cut = true;
      break;
    }
    scanner.push_chunk(item.data);
    if (!relay.sender->send(std::move(item.data))) break;
  }
  relay.answer.cancel();
  record_native_request(relay.inputs, error ? 502 : relay.status, scanner.finish(),
                        std::move(error));
  // A stream that broke off is cut short for the client too, so that it can
  // tell it from a whole one.
  if (cut) {
    relay.sender->abort();
  } else {
    relay.sender.close();
  }
}

}  // namespace

bool native_operation_writes_usage(NativeOperation operation) {
  return (static_cast<int>(operation) & 2) == 0;
}

void record_native_request(const NativeRecordInputs& inputs, int status,
                           const std::optional<NativeUsage>& usage,
                           std::optional<std::string> error_message) {
  const std::int32_t input = usage ? row_tokens(usage->input_tokens) : 0;
  const std::int32_t output = usage ? row_tokens(usage->output_tokens) : 0;
  core::GatewayRequestLogInput log{inputs.key_id, inputs.key_name, inputs.method, inputs.path,
                                   inputs.model_id, inputs.provider_id, status,
                                   elapsed_since(inputs.start), input, output,
                                   std::move(error_message)};
  if (usage && status <= 399 && native_operation_writes_usage(inputs.operation)) {
    core::record_gateway_usage_and_log(
        inputs.db, {inputs.key_id, inputs.provider_id, inputs.model_id, input, output}, log);
    return;
  }
  (void)core::record_gateway_request_log(inputs.db, log);
}

GatewayResponse build_proxied_response(int status, const std::vector<base::http::Header>& headers) {
  GatewayResponse response(status);
  for (const auto& header : headers) {
    if (base::unicode::equals_ignoring_ascii_case(header.name, "connection") ||
        base::unicode::equals_ignoring_ascii_case(header.name, "transfer-encoding") ||
        base::unicode::equals_ignoring_ascii_case(header.name, "content-length")) {
      continue;
    }
    response.add_header(header.name, header.value);
  }
  return response;
}

std::string native_error_text(std::string_view text, std::string_view url,
                              const std::vector<std::string>& secrets) {
  std::string out(text);
  const auto question = url.find('?');
  if (question != std::string_view::npos) {
    const std::string query(url.substr(question));
    for (auto at = out.find(query); at != std::string::npos; at = out.find(query, at)) {
      out.erase(at, query.size());
    }
  }
  return base::redact_secrets(out, secrets);
}

GatewayResponse relay_native_answer(const GatewayState& state, providers::ProviderResponse answer,
                                    NativeRecordInputs inputs, std::string url,
                                    std::vector<std::string> secrets) {
  const int status = answer.status();
  if (is_event_stream(answer)) {
    auto channel = std::make_shared<BodyChannel>();
    GatewayResponse response = build_proxied_response(status, answer.headers());
    response.stream = channel;
    auto relay = std::make_shared<NativeStreamRelay>(NativeStreamRelay{
        std::move(answer), BodySender(channel), native_stream_family(inputs.operation),
        std::move(inputs), status, std::move(url), std::move(secrets)});
    auto task = [relay](std::stop_token stop) mutable {
      relay_native_stream(std::move(*relay), stop);
    };
    if (!state.executor || !state.executor->post(std::move(task))) {
      return gateway_api_error(502, "The gateway is stopping");
    }
    return response;
  }

  auto body = answer.bytes();
  if (!body) {
    const std::string message = "Failed to read upstream response: " +
                                native_error_text(providers::describe_http_error(body.error()),
                                                  url, secrets);
    record_native_request(inputs, 502, std::nullopt, message);
    return gateway_api_error(502, message);
  }
  std::optional<NativeUsage> usage;
  std::optional<std::string> error;
  if (status >= 200 && status <= 299) {
    if (auto parsed = base::json::parse_lenient(*body)) {
      usage = extract_native_usage(inputs.operation, *parsed);
    }
  } else {
    error = base::http::decode_body_text(*body, std::nullopt);
  }
  record_native_request(inputs, status, usage, std::move(error));
  GatewayResponse response = build_proxied_response(status, answer.headers());
  response.body = std::move(*body);
  return response;
}

}  // namespace tarsk::gateway
