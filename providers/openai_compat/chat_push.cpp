#include "providers/openai_compat/chat_push.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http/charset.hpp"
#include "base/http/sse.hpp"
#include "base/result.hpp"
#include "providers/openai_compat/chat.hpp"
#include "providers/openai_compat/reply_records.hpp"
#include "providers/openai_compat/request.hpp"
#include "providers/openai_compat/stream.hpp"

namespace tarsk::providers {
namespace {

namespace http = base::http;

// One call's reply as it arrives, on the engine thread (whose handlers run
// one at a time, so it needs no lock): the status, then either the events
// of a streamed reply or the whole body. What it hands on, and the texts of
// its failures, are those of the pull operations.
class ChatReplyDecoder {
 public:
  ChatReplyDecoder(ChatCallHandler handler, bool stream, std::string label, std::string model)
      : handler_(std::move(handler)),
        stream_(stream),
        label_(std::move(label)),
        model_(std::move(model)) {}

  void on_head(const http::ResponseHead& head) {
    status_ = head.status;
    success_ = status_ >= 200 && status_ <= 299;
    if (auto type = head.header("Content-Type")) content_type_ = std::string(*type);
  }

  void on_data(std::string_view bytes) {
    if (done_) return;
    if (!stream_ || !success_) {
      if (body_.size() + bytes.size() > kMaxWholeBodyBytes) {
        // What the pull face's body read gives for a body past the cap.
        return finish_whole(
            http::HttpError{http::HttpError::Kind::TooLarge,
                            fmt::format("response body exceeds {} bytes", kMaxWholeBodyBytes)});
      }
      body_.append(bytes);
      return;
    }
    auto fed = reader_.feed(bytes, [this](http::SseEvent& event) {
      if (!done_) done_ = parser_.on_event(event.data, items_);
    });
    if (!fed && !done_) {
      items_.push_back(std::unexpected(core::CoreError::provider(fed.error().message)));
      done_ = true;
    }
    deliver();
  }

  void on_end() {
    if (done_) return;
    if (!stream_ || !success_) return finish_whole(std::nullopt);
    auto fed = reader_.finish([this](http::SseEvent& event) {
      if (!done_) done_ = parser_.on_event(event.data, items_);
    });
    if (!done_) {
      items_.push_back(
          fed ? parser_.on_end()
              : ChunkItem(std::unexpected(core::CoreError::provider(fed.error().message))));
      done_ = true;
    }
    deliver();
  }

  void on_error(const http::HttpError& error) {
    if (done_) return;
    if (status_ == 0) {
      // No answer head: the request failed.
      return fail(request_failed_error(error));
    }
    if (!stream_ || !success_) return finish_whole(error);
    items_.push_back(std::unexpected(stream_error(error)));
    done_ = true;
    deliver();
  }

 private:
  // The end of a whole body (the reply of a whole call, or the error answer
  // of either kind), `error` when reading it failed.
  void finish_whole(std::optional<http::HttpError> error) {
    if (!success_) {
      // An unreadable error body counts as an empty one.
      const std::string text = error ? std::string() : http::decode_body_text(body_, content_type_);
      return fail(core::CoreError::provider(format_provider_http_error(label_, status_, text)));
    }
    if (error) {
      return fail(core::CoreError::provider("Parse error: " + describe_http_error(*error)));
    }
    auto reply = parse_openai_response(body_);
    if (!reply) return fail(core::CoreError::provider("Parse error: " + reply.error().message));
    done_ = true;
    body_.clear();
    if (handler_.on_reply) handler_.on_reply(chat_response_from_reply(*reply, model_));
  }

  void fail(core::CoreError error) {
    done_ = true;
    body_.clear();
    if (stream_) {
      items_.push_back(std::unexpected(std::move(error)));
      return deliver();
    }
    if (handler_.on_reply) handler_.on_reply(std::unexpected(std::move(error)));
  }

  void deliver() {
    if (items_.empty()) return;
    if (handler_.on_items) handler_.on_items(items_);
    items_.clear();
  }

  ChatCallHandler handler_;
  const bool stream_;
  const std::string label_;
  const std::string model_;
  int status_ = 0;
  bool success_ = false;
  std::optional<std::string> content_type_;
  std::string body_;
  http::SseReader reader_;
  OpenAiCompatStreamParser parser_;
  std::vector<ChunkItem> items_;
  bool done_ = false;
};

}  // namespace

core::Result<void> openai_compat_start_chat(const HttpClient& default_client,
                                            const ProviderRequestContext& ctx,
                                            const core::ChatRequest& request, OpenAiVendor vendor,
                                            const ClientLimits& limits, ChatCall& call,
                                            ChatCallHandler handler) {
  // The checks in the order of the pull operations: the stream's client
  // first, the whole call's URL first.
  std::optional<HttpClient> client;
  if (request.stream) client = TRY(http_client_for_provider(default_client, ctx));
  const std::string url = TRY(chat_completions_url(vendor, ctx));
  if (!client) client = TRY(http_client_for_provider(default_client, ctx));
  client = client->with_limits(limits);
  const OpenAIChatRequest body =
      build_openai_chat_request(openai_compat_request_variant(vendor), request, request.stream);

  http::HttpRequest http_request = new_request("POST", url);
  set_bearer_auth(http_request, ctx.api_key);
  openai_chat_request_body(http_request, body);
  apply_custom_headers(http_request, ctx.custom_headers);
  if (request.stream) set_identity_encoding(http_request);

  auto decoder = std::make_shared<ChatReplyDecoder>(std::move(handler), request.stream,
                                                    std::string(openai_compat_error_label(vendor)),
                                                    request.model);
  http::PushHandler push;
  push.on_head = [decoder](const http::ResponseHead& head) { decoder->on_head(head); };
  push.on_data = [decoder](std::string_view bytes) { decoder->on_data(bytes); };
  push.on_end = [decoder] { decoder->on_end(); };
  push.on_error = [decoder](const http::HttpError& error) { decoder->on_error(error); };
  auto transfer = client->push(std::move(http_request), std::move(push));
  if (!transfer) return std::unexpected(request_failed_error(transfer.error()));
  call.attach(std::move(*transfer));
  return {};
}

}  // namespace tarsk::providers
