/*
 * Carries out one MCP request over an event stream: requests leave as separate POSTs, while their
 * answers arrive on the GET stream opened first. sse_mcp_request drives the steps in order, and
 * sse_message_address turns the endpoint event into the POST address. One EventStreamBuffer serves
 * the whole exchange, because a chunk may hold more events than the current step wants. read_more
 * fills that buffer, and read_jsonrpc_response picks the answer with the right id out of it.
 */
#include "core/mcp_client/sse_exchange.hpp"

#include <nlohmann/json.hpp>

#include "base/http/status.hpp"
#include "base/json/parse.hpp"
#include "base/log.hpp"
#include "core/mcp_client/http_support.hpp"
#include "core/url_parse.hpp"

namespace tarsk::core::mcp {
namespace {

constexpr std::string_view kSseTarget = "tarsk_core::mcp_client";

// Uses id 0, which sse_mcp_request then waits for on the stream; the two must stay equal or the
// handshake times out.
Json initialize_request() {
  Json params = Json::object();
  params["protocolVersion"] = kSseProtocolVersion;
  params["capabilities"] = Json::object();
  Json info = Json::object();
  info["name"] = "Tarsk";
  info["version"] = "1.0.0";
  params["clientInfo"] = std::move(info);
  return jsonrpc_request(0, "initialize", params);
}

base::http::HttpRequest post_request(const std::string& address, const Json& message,
                                     const CustomHeaders& headers) {
  base::http::HttpRequest request;
  request.method = "POST";
  request.url = address;
  request.body = base::json::compact(message);
  request.connect_timeout = kSseConnectTimeout;
  request.low_speed_limit = 0;
  bool custom_type = false;
  // Our default goes in only when no custom header is named content-type, so a configured type is
  // not sent beside it.
  for (const auto& header : headers) custom_type |= header.name == "content-type";
  if (!custom_type) request.headers.push_back({"Content-Type", "application/json"});
  apply_custom_headers(request, headers);
  return request;
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// Reads the next chunk into the buffer. `ended` names the text for the end
// of the stream.
McpResult<void> read_more(base::http::ResponseStream& stream, EventStreamBuffer& buffer,
                          Clock::time_point deadline, const WaitLimit& limit,
                          std::string_view ended, bool& own_deadline_passed) {
  // A stop request cancels the stream from whichever thread makes it, which is how a blocked
  // next() gets to end early. If stop was requested already, the callback runs right here. Its
  // destructor waits for a callback running on another thread, so none touches the stream after
  // this function returns.
  std::stop_callback on_stop(limit.stop, [&stream] { stream.cancel(); });
  auto item = stream.next(deadline);
  switch (item.kind) {
    case base::http::StreamItem::Kind::Data:
      if (auto added = buffer.append(item.data); !added)
        return std::unexpected(CoreError::gateway("SSE read error: " + added.error()));
      return {};
    case base::http::StreamItem::Kind::TimedOut:
      // The caller's limit is tested first, so it wins when both deadlines have passed. Otherwise
      // the call succeeds with nothing read, and the flag leaves the caller to word its own error.
      if (limit.expired()) return std::unexpected(McpFailure::timed_out());
      own_deadline_passed = true;
      return {};
    case base::http::StreamItem::Kind::End:
      return std::unexpected(CoreError::gateway(std::string(ended)));
    case base::http::StreamItem::Kind::Error:
      break;
  }
  // A cancelled stream can surface as an Error item, so the stop token decides whether this was
  // the caller's cancellation or a real read failure.
  if (limit.stop.stop_requested()) return std::unexpected(McpFailure::cancelled());
  return std::unexpected(CoreError::gateway("SSE read error: " + item.error.message));
}

}  // namespace

Result<std::string> sse_message_address(std::string_view endpoint, std::string_view data) {
  auto parsed = parse_url_or_reason(endpoint);
  if (!parsed) return std::unexpected(CoreError::gateway("Invalid SSE URL: " + parsed.error()));
  if (data.starts_with("http://") || data.starts_with("https://")) {
    // Origins are compared rather than text, so the server may name another path but not another
    // origin. An address whose origin cannot be determined is refused too, and the error then
    // quotes the data itself.
    auto own = url_origin(endpoint);
    auto other = url_origin(data);
    if (!other || other != own)
      return std::unexpected(
          CoreError::gateway("SSE endpoint origin does not match connection origin: " +
                             (other ? *other : std::string(data))));
    return std::string(data);
  }
  // Scheme and authority exactly as the endpoint writes them.
  std::string base;
  // Keeps everything up to the first '/', '?' or '#' after "://", which drops the endpoint's own
  // path and query: an endpoint ending in "host:8443/sse?k=1" keeps "host:8443", and data "/m?s=5"
  // then gives "host:8443/m?s=5".
  if (auto scheme_end = endpoint.find("://"); scheme_end != std::string_view::npos) {
    std::string_view rest = endpoint.substr(scheme_end + 3);
    base = std::string(endpoint.substr(0, scheme_end + 3)) +
           std::string(rest.substr(0, rest.find_first_of("/?#")));
  } else {
    base = parsed->scheme + "://" + parsed->host.value_or("");
  }
  std::string joined = base + std::string(data);
  // Joined as text, the data can still move the address to another host
  // ("@other.example/m" makes the endpoint's authority user information,
  // ".other.example/m" extends its host name).
  if (auto other = url_origin(joined); other && other != url_origin(endpoint))
    return std::unexpected(
        CoreError::gateway("SSE endpoint origin does not match connection origin: " + *other));
  return joined;
}

McpResult<Json> read_jsonrpc_response(base::http::ResponseStream& stream, EventStreamBuffer& buffer,
                                      const Json& id, const WaitLimit& limit,
                                      NotificationRate& notifications,
                                      std::chrono::milliseconds answer_limit) {
  // Fixed once for the whole wait, so passed-over messages cannot extend it. With 30 s of our own
  // and 12 s left to the caller, the reads end at 12 s and fail as TimedOut; with 50 s left they
  // end at 30 s with a Gateway error.
  const auto own_deadline = Clock::now() + answer_limit;
  const auto deadline = std::min(own_deadline, limit.deadline);
  // A notification past the bound is taken out unread (a null value), with
  // the blocks passed over before it, none of which a later wait wants.
  std::function<std::optional<Json>(const EventBlock&)> want =
      [&id, &notifications](const EventBlock& block) -> std::optional<Json> {
    // A named event must be "message"; an unnamed one needs at least one data line.
    const bool eligible = block.event ? *block.event == "message" : !block.data.empty();
    if (!eligible) return std::nullopt;
    std::string payload;
    for (const auto& part : block.data) payload += part;
    // Counted before parsing, so a flood is not parsed. A response has a top-level id and does not
    // count. The null value returned here is still a match for take, unlike nullopt, which passes
    // the block over.
    if (notifications.over(payload)) return Json();
    auto value = base::json::parse_lenient(payload);
    if (!value || classify_message(*value) != MessageKind::Response) return std::nullopt;
    // Compared as JSON values, so the number 7 does not match the string "7".
    if ((*value)["id"] != id) return std::nullopt;
    return std::move(*value);
  };
  std::size_t scanned = 0;
  for (;;) {
    // The buffer is searched before the stream is read, since the answer may have come in the same
    // chunk as an earlier event; reading first could then block until the deadline.
    if (auto answer = buffer.take(want, scanned)) {
      // Null marks a dropped notification and cannot be an answer, because a response is an
      // object. The buffer is searched again before more is read.
      if (answer->is_null()) continue;
      return std::move(*answer);
    }
    bool own_passed = false;
    if (auto more = read_more(stream, buffer, deadline, limit, "SSE stream ended before response",
                              own_passed);
        !more)
      return std::unexpected(more.error());
    // Our own limit gives an ordinary error, not TimedOut, so abandoned() stays true only for the
    // caller's limit.
    if (own_passed) return std::unexpected(CoreError::gateway("SSE response timed out"));
  }
}

McpResult<Json> sse_mcp_request(std::string_view endpoint,
                                const std::optional<std::string>& headers_json, const Json& request,
                                const WaitLimit& limit) {
  auto headers = mcp_custom_headers(headers_json);
  if (!headers) return std::unexpected(headers.error());

  base::log::info(kSseTarget, "SSE: connecting to {}", loggable_url(endpoint));
  base::http::HttpRequest get;
  get.url = std::string(endpoint);
  get.connect_timeout = kSseConnectTimeout;
  get.low_speed_limit = 0;
  get.headers.push_back({"Accept", "text/event-stream"});
  apply_custom_headers(get, *headers);
  auto opened = base::http::open_stream(std::move(get));
  if (!opened)
    return std::unexpected(CoreError::gateway("SSE connect failed: " + opened.error().message));
  base::http::ResponseStream& stream = *opened;
  auto head = head_within(stream, limit);
  if (!head) {
    // An abandoned wait goes back as it is, because wrapping it in a CoreError would turn its kind
    // into Error. The POST steps below keep the same rule.
    if (head.error().abandoned()) return std::unexpected(head.error());
    return std::unexpected(CoreError::gateway("SSE connect failed: " + head.error().message()));
  }
  const std::string status = base::http::http_status_text(head->status);
  if (!is_success(head->status))
    return std::unexpected(CoreError::gateway("SSE connect returned " + status));
  base::log::info(kSseTarget, "SSE: connected, status={}", status);

  // Checked before the wait for the endpoint event, so an endpoint that does not parse fails here
  // instead of after that wait.
  if (auto parsed = parse_url_or_reason(endpoint); !parsed)
    return std::unexpected(CoreError::gateway("Invalid SSE URL: " + parsed.error()));

  // The endpoint event: the last data line of the first block named
  // "endpoint" that has one. No time limit but the caller's.
  EventStreamBuffer buffer;
  std::function<std::optional<std::string>(const EventBlock&)> endpoint_event =
      [](const EventBlock& block) -> std::optional<std::string> {
    if (block.event != "endpoint" || block.data.empty()) return std::nullopt;
    return block.data.back();
  };
  std::optional<std::string> data;
  std::size_t scanned = 0;
  while (!(data = buffer.take(endpoint_event, scanned))) {
    // The read gets the caller's own deadline, so there is no separate limit for this flag to
    // report.
    bool unused = false;
    if (auto more = read_more(stream, buffer, limit.deadline, limit,
                              "SSE stream ended before endpoint event", unused);
        !more)
      return std::unexpected(more.error());
  }
  auto address = sse_message_address(endpoint, *data);
  if (!address) return std::unexpected(address.error());
  base::log::info(kSseTarget, "SSE: got messages endpoint: {}", loggable_url(*address));

  // Only the status of this POST is used; the answer to initialize is read from the stream.
  auto init = fetch_within(post_request(*address, initialize_request(), *headers), limit);
  if (!init) {
    if (init.error().abandoned()) return std::unexpected(init.error());
    return std::unexpected(
        CoreError::gateway("SSE initialize POST failed: " + init.error().message()));
  }
  if (!is_success(init->status))
    return std::unexpected(CoreError::gateway("SSE initialize returned " +
                                              base::http::http_status_text(init->status)));
  base::log::info(kSseTarget, "SSE: initialize POST accepted, status={}",
                  base::http::http_status_text(init->status));

  // An initialize answer carrying an error still lets the exchange go on.
  NotificationRate notifications(loggable_url(endpoint));
  // Waiting here keeps the order of the handshake: the initialized notification and the request go
  // out only after the server has answered. A stream that ends or times out first still fails the
  // exchange.
  if (auto answer = read_jsonrpc_response(stream, buffer, Json(0), limit, notifications); !answer)
    return std::unexpected(answer.error());
  base::log::info(kSseTarget, "SSE: initialize handshake complete");

  // Whatever happens to the notification, the exchange goes on.
  (void)fetch_within(
      post_request(*address, jsonrpc_notification("notifications/initialized", Json::object()),
                   *headers),
      limit);

  auto sent = fetch_within(post_request(*address, request, *headers), limit);
  if (!sent) {
    if (sent.error().abandoned()) return std::unexpected(sent.error());
    return std::unexpected(
        CoreError::gateway("SSE request POST failed: " + sent.error().message()));
  }
  if (!is_success(sent->status))
    return std::unexpected(
        CoreError::gateway("SSE request returned " + base::http::http_status_text(sent->status)));
  base::log::info(kSseTarget, "SSE: request POST accepted, reading response...");

  // The request needs an id that is not null: classify_message does not count a message with a
  // null id as a response, so a null here would match nothing.
  Json id = request.is_object() && request.contains("id") ? request["id"] : Json();
  // Returns the whole response object, error answers included; response_result can unpack it. The
  // same notification counter goes on from the handshake, so both waits share one bound.
  return read_jsonrpc_response(stream, buffer, id, limit, notifications);
}

}  // namespace tarsk::core::mcp
