#pragma once

// The native pass-through's answer side: the provider's status, headers and
// body passed back to the client (a whole body after it is read, an event
// stream chunk by chunk through a relay task), and the call's usage and
// request-log rows.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/request.hpp"
#include "core/db.hpp"
#include "core/repo/gateway/gateway_traffic_repo.hpp"
#include "core/types/provider_type.hpp"
#include "gateway/chat/request_extraction.hpp"
#include "gateway/gateway_state.hpp"
#include "gateway/http_types.hpp"
#include "gateway/native/native_usage.hpp"
#include "gateway/relay_secrets.hpp"
#include "providers/http_client.hpp"

namespace tarsk::gateway {

// What the rows of one native call are made of.
struct NativeRecordInputs {
  core::DbPool db;
  std::string key_id;
  std::string key_name;
  std::string method;
  std::string path;  // as received, without the query
  std::optional<std::string> model_id;
  std::string provider_id;
  std::chrono::steady_clock::time_point start;
  NativeOperation operation = NativeOperation::Responses;
  // The writer the rows go to (none: written here).
  std::shared_ptr<core::GatewayTrafficWriter> traffic{};
};

// Whether calls of `operation` write a usage row (not the token counts and
// not the model list).
bool native_operation_writes_usage(NativeOperation operation);

// The usage row (with usage, a status up to 399 and an operation that
// writes one), then always the log row, handed to the writer when there is
// one. Failed writes are ignored.
void record_native_request(const NativeRecordInputs& inputs, int status,
                           const std::optional<NativeUsage>& usage,
                           std::optional<std::string> error_message);

// The upstream status and headers without connection, transfer-encoding and
// content-length (the connection frames the body itself). Every secret in
// a header value becomes "[REDACTED]", in a header name "REDACTED" (a name
// holds token characters only), but for the values of the headers that
// frame the answer (relay_secrets.hpp); a header without one is relayed
// byte for byte.
GatewayResponse build_proxied_response(int status, const std::vector<base::http::Header>& headers,
                                       const RelaySecrets& secrets);

// An HTTP client's error text made fit to show and store: the upstream URL's
// query (which carries the provider's key for Gemini) and the key removed.
std::string native_error_text(std::string_view text, std::string_view url,
                              const std::vector<std::string>& secrets);

// Sends the upstream request and passes its answer back through
// `responder`, recording the call. The exchange runs on the HTTP engine's
// push face, so no thread waits for it:
// - no answer head (connect, TLS, proxy, transport, the provider limits):
//   the log row (502, the HTTP client's error text) and the same 502;
// - an answer whose body is coded (a Content-Encoding other than
//   "identity"; the request asks for none, `Accept-Encoding: identity`): a
//   coded body would carry the credential past the redaction, so it is not
//   relayed: the log row and 502 "The upstream answered with
//   Content-Encoding {coding}, which was not asked for";
// - a redirect (a 3xx but 304): its Location could send the client, and the
//   gateway key it holds, anywhere; it is not relayed, nor followed: the log
//   row and 502 "The upstream answered {status}, a redirect, which the
//   gateway does not follow" ("307 Temporary Redirect");
// - a 2xx event stream ("text/event-stream…"): answered at once with the
//   upstream status and headers; each chunk is scanned for usage and its
//   events handed on with the key's texts replaced
//   (native_stream_redaction.hpp: each event once its end came, the text
//   of a content block across its deltas; an event cut short waits
//   kHeldEventRelease at most, the connection calling back through the
//   channel's `release_after`) through the 32-chunk channel; while the
//   channel is full the transfer is paused, and once the client is gone it
//   is cancelled. At the end the rows (502 and "Stream error: …" when the
//   upstream broke off, which also cuts the client's body short; the
//   upstream status and "The client went away" when the client went before
//   the end), then the body's end;
// - any other answer: read whole (at most 64 MiB, else 502 "Failed to read
//   upstream response: …"), its rows written, then answered. A 2xx body has
//   the key's texts that look like credentials replaced by "[REDACTED]"; an
//   answer outside 2xx (an event stream too) has every secret replaced, in
//   the body relayed and in the log row's error text. A body without one is
//   relayed byte for byte.
// Every answer relayed, whatever its status, whole or streamed, has its
// headers redacted (`build_proxied_response`). Which texts are looked for
// where is relay_secrets.hpp's; they are found in their encoded forms too
// (base/redact.hpp). `url` and `secrets` serve `native_error_text` and that
// redaction; `client_gone` cancels the exchange while its answer has not
// gone out (the log row then says 502 "The client went away"). Called on the
// short-work pool; the rows are written there too.
void relay_native_request(const GatewayState& state, const providers::HttpClient& client,
                          base::http::HttpRequest request, NativeRecordInputs inputs,
                          std::string url, RelaySecrets secrets, std::stop_token client_gone,
                          Responder responder);

}  // namespace tarsk::gateway
