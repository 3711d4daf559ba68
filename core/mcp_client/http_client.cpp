#include "core/mcp_client/http_client.hpp"

#include <nlohmann/json.hpp>

#include "base/http/status.hpp"
#include "base/json/parse.hpp"
#include "base/unicode.hpp"
#include "core/mcp_client/event_stream.hpp"
#include "core/mcp_client/notification_rate.hpp"

namespace tarsk::core::mcp {
namespace {

CoreError gateway(std::string text) { return CoreError::gateway(std::move(text)); }

bool is_event_stream(const base::http::ResponseHead& head) {
  auto type = head.header("Content-Type");
  return type && base::unicode::ascii_lowercase(*type).starts_with("text/event-stream");
}

std::string status_error(int status, std::string_view body) {
  std::string text = "HTTP status " + base::http::http_status_text(status);
  if (!body.empty()) text += ": " + std::string(body.substr(0, 500));
  return text;
}

}  // namespace

HttpMcpClient::HttpMcpClient(std::string endpoint, CustomHeaders headers)
    : endpoint_(std::move(endpoint)), headers_(std::move(headers)) {}

HttpMcpClient::~HttpMcpClient() = default;

base::http::HttpRequest HttpMcpClient::post(const Json& message) const {
  base::http::HttpRequest request;
  request.method = "POST";
  request.url = endpoint_;
  request.body = base::json::compact(message);
  request.headers.push_back({"Accept", "application/json, text/event-stream"});
  request.headers.push_back({"Content-Type", "application/json"});
  {
    std::lock_guard lock(mutex_);
    if (session_id_) request.headers.push_back({"Mcp-Session-Id", *session_id_});
    if (protocol_version_) request.headers.push_back({"MCP-Protocol-Version", *protocol_version_});
  }
  apply_custom_headers(request, headers_);
  return request;
}

void HttpMcpClient::answer_server_request(const Json& request) {
  (void)fetch_within(post(mcp::answer_server_request(request)),
                     WaitLimit::within(std::chrono::seconds(10)));
}

McpResult<Json> HttpMcpClient::request(std::string_view method, const Json& params,
                                       const WaitLimit& limit) {
  const std::int64_t id = next_id_++;
  const Json id_json(id);
  auto abandon = [&](McpFailure failure) -> McpResult<Json> {
    if (failure.abandoned())
      (void)notify("notifications/cancelled",
                   cancelled_notification(id, failure.message())["params"]);
    return std::unexpected(std::move(failure));
  };

  auto opened = base::http::open_stream(post(jsonrpc_request(id, method, params)));
  if (!opened) return std::unexpected(gateway(opened.error().message));
  base::http::ResponseStream& stream = *opened;
  auto head = head_within(stream, limit);
  if (!head) return abandon(head.error());

  if (method == "initialize") {
    if (auto session = head->header("Mcp-Session-Id")) {
      std::lock_guard lock(mutex_);
      session_id_ = std::string(*session);
    }
  }

  std::optional<Json> response;
  if (head->status < 200 || head->status > 299 || !is_event_stream(*head)) {
    std::string body;
    for (;;) {
      std::stop_callback on_stop(limit.stop, [&stream] { stream.cancel(); });
      auto item = stream.next(limit.deadline);
      if (item.kind == base::http::StreamItem::Kind::Data) {
        body += item.data;
        if (body.size() > kMaxMcpMessageBytes)
          return std::unexpected(gateway(mcp_message_too_large_text()));
        continue;
      }
      if (item.kind == base::http::StreamItem::Kind::End) break;
      if (item.kind == base::http::StreamItem::Kind::TimedOut)
        return abandon(McpFailure::timed_out());
      if (limit.stop.stop_requested()) return abandon(McpFailure::cancelled());
      return std::unexpected(gateway(item.error.message));
    }
    if (head->status < 200 || head->status > 299)
      return std::unexpected(gateway(status_error(head->status, body)));
    auto value = base::json::parse_lenient(body);
    if (!value) return std::unexpected(gateway("invalid JSON answer: " + value.error().message));
    // A batch answer is an array of messages.
    if (value->is_array()) {
      for (auto& message : *value)
        if (classify_message(message) == MessageKind::Response && message["id"] == id_json)
          response = message;
    } else if (classify_message(*value) == MessageKind::Response && (*value)["id"] == id_json) {
      response = std::move(*value);
    }
    if (!response) return std::unexpected(gateway("answer does not carry the request's id"));
  } else {
    EventStreamBuffer buffer;
    NotificationRate notifications(loggable_url(endpoint_));
    // Takes the next server request or our response; a server request is
    // taken out of the buffer (and answered) so that it is seen only once. A
    // notification past the bound is taken out unread (a null value), with
    // the blocks passed over before it.
    std::function<std::optional<Json>(const EventBlock&)> want =
        [&](const EventBlock& block) -> std::optional<Json> {
      const bool eligible = block.event ? *block.event == "message" : !block.data.empty();
      if (!eligible) return std::nullopt;
      std::string payload;
      for (const auto& part : block.data) payload += part;
      if (notifications.over(payload)) return Json();
      auto value = base::json::parse_lenient(payload);
      if (!value) return std::nullopt;
      auto kind = classify_message(*value);
      if (kind == MessageKind::ServerRequest) return std::move(*value);
      if (kind != MessageKind::Response || (*value)["id"] != id_json) return std::nullopt;
      return std::move(*value);
    };
    std::size_t scanned = 0;
    for (;;) {
      if (auto taken = buffer.take(want, scanned)) {
        if (taken->is_null()) continue;
        if (classify_message(*taken) == MessageKind::ServerRequest) {
          answer_server_request(*taken);
          continue;
        }
        response = std::move(*taken);
        break;
      }
      std::stop_callback on_stop(limit.stop, [&stream] { stream.cancel(); });
      auto item = stream.next(limit.deadline);
      if (item.kind == base::http::StreamItem::Kind::Data) {
        if (auto added = buffer.append(item.data); !added)
          return std::unexpected(gateway(added.error()));
        continue;
      }
      if (item.kind == base::http::StreamItem::Kind::End)
        return std::unexpected(gateway("event stream ended before the response"));
      if (item.kind == base::http::StreamItem::Kind::TimedOut)
        return abandon(McpFailure::timed_out());
      if (limit.stop.stop_requested()) return abandon(McpFailure::cancelled());
      return std::unexpected(gateway(item.error.message));
    }
  }

  auto result = response_result(*response);
  if (result && method == "initialize" && result->is_object()) {
    if (auto v = result->find("protocolVersion"); v != result->end() && v->is_string()) {
      std::lock_guard lock(mutex_);
      protocol_version_ = v->get<std::string>();
    }
  }
  return result;
}

McpResult<void> HttpMcpClient::notify(std::string_view method, const Json& params) {
  auto response = fetch_within(post(jsonrpc_notification(method, params)),
                               WaitLimit::within(std::chrono::seconds(30)));
  if (!response) return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299)
    return std::unexpected(gateway(status_error(response->status, response->body)));
  return {};
}

void HttpMcpClient::close() {
  base::http::HttpRequest request;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !session_id_) return;
    closed_ = true;
    request.headers.push_back({"Mcp-Session-Id", *session_id_});
    if (protocol_version_) request.headers.push_back({"MCP-Protocol-Version", *protocol_version_});
  }
  request.method = "DELETE";
  request.url = endpoint_;
  apply_custom_headers(request, headers_);
  (void)fetch_within(std::move(request), WaitLimit::within(std::chrono::seconds(5)));
}

Result<std::unique_ptr<HttpMcpClient>> http_client_transport(
    std::string_view endpoint, const std::optional<std::string>& headers_json) {
  auto headers = mcp_custom_headers(headers_json);
  if (!headers) return std::unexpected(headers.error());
  return std::make_unique<HttpMcpClient>(std::string(endpoint), std::move(*headers));
}

}  // namespace tarsk::core::mcp
