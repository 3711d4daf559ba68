/*
 * Serves OpenAI-style chat completion requests by passing each one to an upstream provider and
 * turning the reply into one JSON body or a stream of server-sent events. A request's body is read
 * and parsed first, then a shared exchange object loads or reuses a snapshot of providers,
 * settings and decrypted keys, resolves the model to an ordered list of targets and tries them in
 * turn. A retryable failure moves on to the next target only while nothing has been answered and
 * failover is allowed. Control hops between the connection's I/O thread, the work pool and the
 * engine thread, so a mutex-guarded phase decides which event may act next. The exchange lives
 * through the callbacks and tasks that hold it, and the responder is handed out once.
 */
#include "gateway/chat/chat_completions.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/redact.hpp"
#include "base/unicode.hpp"
#include "core/crypto.hpp"
#include "core/repo/gateway/gateway_traffic_repo.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/repo/settings_store.hpp"
#include "gateway/chat/chat_stream_relay.hpp"
#include "gateway/chat/gateway_api_error.hpp"
#include "gateway/chat/request_extraction.hpp"
#include "gateway/chat/upstream_selection.hpp"
#include "gateway/relay_secrets.hpp"
#include "providers/registry.hpp"
#include "providers/request_context.hpp"

namespace tarsk::gateway {
namespace {

constexpr std::string_view kHandlersTarget = "tarsk_gateway::handlers";
constexpr std::string_view kChatPath = "/v1/chat/completions";

// "empty reply from server": the upstream closed the connection without
// answering (the HTTP engine's text for a call that got no answer byte,
// including one it did not send again on a fresh connection).
constexpr std::array<std::string_view, 22> kRetryMarkers = {"429",
                                                            "408",
                                                            "500",
                                                            "502",
                                                            "503",
                                                            "504",
                                                            "timeout",
                                                            "timed out",
                                                            "connection",
                                                            "connect",
                                                            "reset",
                                                            "refused",
                                                            "unavailable",
                                                            "rate limit",
                                                            "rate_limit",
                                                            "overloaded",
                                                            "temporarily",
                                                            "bad gateway",
                                                            "gateway timeout",
                                                            "no active api key",
                                                            "no active key",
                                                            "empty reply from server"};

// The comparison is exact and case-sensitive. A type not listed here is dropped while the snapshot
// is loaded, so its providers get no slug, no key lookup and no target.
bool serves_chat_completions(core::ProviderType type) {
  const std::string_view key = type.as_str();
  return key == "openai" || key == "deepseek" || key == "xai" || key == "glm" ||
         key == "siliconflow" || key == "custom";
}

// The fallback is built once, on the first call without a configured registry, and lives until the
// program ends. The other reference is good only as long as the state passed in keeps its
// registry.
const providers::ProviderRegistry& registry_of(const GatewayState& state) {
  if (state.registry) return *state.registry;
  static const providers::ProviderRegistry fallback;
  return fallback;
}

// The index is the position within this vector, so numbering restarts at 0 on each call. Stream
// deltas ask for it and whole answers leave it out.
void write_tool_calls(base::json::JsonTextWriter& out, const std::vector<core::ToolCall>& calls,
                      bool with_index) {
  out.begin_array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    out.begin_object();
    if (with_index) {
      out.key("index");
      out.number_unsigned(i);
    }
    out.key("id");
    out.string(calls[i].id);
    out.key("type");
    out.string(calls[i].type);
    out.key("function");
    out.begin_object();
    out.key("name");
    out.string(calls[i].function.name);
    out.key("arguments");
    out.string(calls[i].function.arguments);
    out.end_object();
    out.end_object();
  }
  out.end_array();
}

// The total is written as reported and is not recomputed from the other two counts.
void write_usage(base::json::JsonTextWriter& out, const core::TokenUsage& usage) {
  out.begin_object();
  out.key("prompt_tokens");
  out.number_unsigned(usage.prompt_tokens);
  out.key("completion_tokens");
  out.number_unsigned(usage.completion_tokens);
  out.key("total_tokens");
  out.number_unsigned(usage.total_tokens);
  out.end_object();
}

// Writes a key and its value into an object the caller has already opened, so it is valid only
// between that object's begin and end.
void write_assistant_role(base::json::JsonTextWriter& out) {
  out.key("role");
  out.string("assistant");
}

// Traffic rows take signed counts. A report of 3,000,000,000 tokens becomes 2,147,483,647 here,
// where a bare cast would give a negative number.
std::int32_t clamp_tokens(std::uint32_t tokens) {
  return static_cast<std::int32_t>(std::min<std::uint32_t>(tokens, INT32_MAX));
}

// One attempt's outcome, as the loop needs it.
struct AttemptFailure {
  std::string message;
  bool retryable = false;
};

}  // namespace

// Only the input is lowered, so a marker added to the table must itself be lower case. Matching is
// by substring anywhere in the text: "HTTP 503 from upstream" matches "503", and "Connection
// closed" matches "connection". Text without a marker, the empty string included, counts as final
// and stops failover.
bool is_retryable_upstream_error(std::string_view text) {
  const std::string lower = base::unicode::unicode_lower(text);
  for (std::string_view marker : kRetryMarkers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::int32_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(ms, 0, INT32_MAX));
}

// Content is written even when it is empty, while reasoning and tool calls appear only when they
// hold something. The finish reason is derived here: an empty tool call list counts as none and
// gives "stop", and one call or more gives "tool_calls".
std::string chat_completion_body(const providers::ChatResponse& answer) {
  const bool has_tool_calls = answer.tool_calls && !answer.tool_calls->empty();
  base::json::JsonTextWriter out;
  out.begin_object();
  out.key("id");
  out.string(answer.id);
  out.key("object");
  out.string("chat.completion");
  out.key("model");
  out.string(answer.model);
  out.key("choices");
  out.begin_array();
  out.begin_object();
  out.key("index");
  out.number_unsigned(0);
  out.key("message");
  out.begin_object();
  out.key("role");
  out.string("assistant");
  out.key("content");
  out.string(answer.content);
  if (answer.thinking && !answer.thinking->empty()) {
    out.key("reasoning_content");
    out.string(*answer.thinking);
  }
  if (has_tool_calls) {
    out.key("tool_calls");
    write_tool_calls(out, *answer.tool_calls, false);
  }
  out.end_object();
  out.key("finish_reason");
  out.string(has_tool_calls ? "tool_calls" : "stop");
  out.end_object();
  out.end_array();
  out.key("usage");
  write_usage(out, answer.usage);
  out.end_object();
  return out.take();
}

// Returns an empty string when the chunk has no content, reasoning or tool calls, for instance
// when it carries only usage. The role goes only into a payload that is really built, so `first`
// has to stay true until a non-empty result has come back.
std::string stream_content_payload(std::string_view model_id, const core::ChatStreamChunk& chunk,
                                   bool first) {
  const bool content = chunk.content && !chunk.content->empty();
  const bool thinking = chunk.thinking && !chunk.thinking->empty();
  const bool tools = chunk.tool_calls && !chunk.tool_calls->empty();
  if (!content && !thinking && !tools) return {};
  base::json::JsonTextWriter out;
  out.begin_object();
  out.key("id");
  out.string("chatcmpl-gateway");
  out.key("object");
  out.string("chat.completion.chunk");
  out.key("model");
  out.string(model_id);
  out.key("choices");
  out.begin_array();
  out.begin_object();
  out.key("index");
  out.number_unsigned(0);
  out.key("delta");
  out.begin_object();
  if (first) write_assistant_role(out);
  if (content) {
    out.key("content");
    out.string(*chunk.content);
  }
  if (thinking) {
    out.key("reasoning_content");
    out.string(*chunk.thinking);
  }
  if (tools) {
    out.key("tool_calls");
    write_tool_calls(out, *chunk.tool_calls, true);
  }
  out.end_object();
  out.key("finish_reason");
  // A null reason tells the client that more is to come; the closing payload carries the real one.
  out.null();
  out.end_object();
  out.end_array();
  out.end_object();
  return out.take();
}

// The closing chunk has an empty delta, unless nothing was sent before it. With `first` set it
// still names the assistant role, so a reply without any text keeps the usual shape. Usage is
// reported only here, not in the content chunks.
std::string stream_final_payload(std::string_view model_id, std::string_view finish_reason,
                                 const core::TokenUsage& usage, bool first) {
  base::json::JsonTextWriter out;
  out.begin_object();
  out.key("id");
  out.string("chatcmpl-gateway");
  out.key("object");
  out.string("chat.completion.chunk");
  out.key("model");
  out.string(model_id);
  out.key("choices");
  out.begin_array();
  out.begin_object();
  out.key("index");
  out.number_unsigned(0);
  out.key("delta");
  out.begin_object();
  if (first) write_assistant_role(out);
  out.end_object();
  out.key("finish_reason");
  out.string(finish_reason);
  out.end_object();
  out.end_array();
  out.key("usage");
  write_usage(out, usage);
  out.end_object();
  return out.take();
}

// The object has no id or choices, so a client can tell an error event from a chunk by its "error"
// key.
std::string stream_error_payload(std::string_view message) {
  base::json::JsonTextWriter out;
  out.begin_object();
  out.key("error");
  out.begin_object();
  out.key("message");
  out.string(message);
  out.end_object();
  out.end_object();
  return out.take();
}

// What a chat completion reads of the database before its provider call:
// the providers of the chat-completions family with their slugs, the
// settings, and each provider's active key, decrypted. Kept in the
// GatewayCache until the next commit.
struct ChatUpstreams {
  // The decrypted key together with the id of its stored row; both go into the provider request
  // context of an attempt.
  struct Credential {
    std::string key_id;
    std::string plain;
  };
  // A provider's active key: none without one, `undecryptable` when its
  // stored text does not decrypt.
  struct ProviderKey {
    std::optional<Credential> credential;
    bool undecryptable = false;
  };

  // Holds only the providers that passed the family filter. The slug map and the keys below are
  // built from this list, so the three must stay in step.
  std::vector<core::ProviderConfig> providers;
  ProviderSlugMap slugs;
  core::AppSettings settings;
  // The transparent comparator lets key_of search with a string_view without building a string.
  std::map<std::string, ProviderKey, std::less<>> keys;  // by provider id

  // Gives null for an unknown id. The pointer leads into the map, so it must not outlive the
  // snapshot.
  const ProviderKey* key_of(std::string_view provider_id) const {
    auto found = keys.find(provider_id);
    return found == keys.end() ? nullptr : &found->second;
  }
};

namespace {

// Only a failed provider listing fails the whole load. A provider without a usable key stays in
// the snapshot, so that one bad key does not block requests that go to other providers;
// next_attempt deals with it when its turn comes.
core::Result<std::shared_ptr<const ChatUpstreams>> load_chat_upstreams(const GatewayState& state) {
  auto listed = core::list_stored_provider_configs(state.db);
  if (!listed) return std::unexpected(listed.error());
  auto upstreams = std::make_shared<ChatUpstreams>();
  for (auto& provider : *listed) {
    if (serves_chat_completions(provider.provider_type))
      upstreams->providers.push_back(std::move(provider));
  }
  // Must follow the filter: a slug built from the full list could name a provider that this route
  // does not serve.
  upstreams->slugs = build_provider_slug_map(upstreams->providers);
  upstreams->settings = core::load_settings_or_default(state.db);
  for (const core::ProviderConfig& provider : upstreams->providers) {
    // The entry is created before the key is read, so each listed provider has one. A lookup that
    // yields no key leaves it empty, which differs from `undecryptable`: the first lets failover
    // go on, the second ends the request.
    ChatUpstreams::ProviderKey& entry = upstreams->keys[provider.id];
    auto stored = core::get_active_provider_key(state.db, provider.id);
    if (!stored) continue;
    auto plain = core::decrypt_secret(stored->key_encrypted, *state.master_key);
    if (!plain) {
      base::log::error(kHandlersTarget, "Failed to decrypt provider key: {}",
                       plain.error().display());
      entry.undecryptable = true;
      continue;
    }
    entry.credential = ChatUpstreams::Credential{stored->id, std::move(*plain)};
  }
  return upstreams;
}

constexpr std::string_view kStopping = "The gateway is stopping";

// One chat completion from its extracted request to its answer: the
// upstream targets, one attempt after another (each on the short-work pool
// up to its provider call), the provider's reply on the engine thread, and
// the answer. One mutex guards the phase, the current call and the
// responder; nothing waits under it.
class ChatExchange : public std::enable_shared_from_this<ChatExchange> {
 public:
  ChatExchange(const GatewayState& state, AuthenticatedKey key, core::ChatRequest request,
               Responder responder, base::http::HttpEngine* engine)
      : state_(state),
        key_(std::move(key)),
        request_(std::move(request)),
        engine_(engine),
        start_(std::chrono::steady_clock::now()),
        responder_(std::move(responder)) {}

  // On the pool, or on the connection's I/O thread when `may_block` is
  // false: what needs the database then goes to the pool, unless the cache
  // holds it.
  void start(std::stop_token client_gone, bool may_block) {
    // Both callbacks hold a weak pointer because the exchange owns the registration and the stop
    // callback. A strong one would form a cycle and keep the exchange alive after its answer.
    std::weak_ptr<ChatExchange> weak = shared_from_this();
    if (state_.calls) {
      registration_ = state_.calls->add([weak] {
        if (auto self = weak.lock()) self->give_up();
      });
    }
    // If the stop was already requested, the callback runs right here, inside the construction. No
    // call exists yet, so it only sets the flag, and next_attempt sees it before trying a target.
    on_client_gone_.emplace(std::move(client_gone), std::function<void()>([weak] {
                              if (auto self = weak.lock()) self->client_left();
                            }));
    // The snapshot is looked up by the database's current write generation. A hit carries on at
    // once on the calling thread, the I/O thread included, since the provider steps then have
    // their rows in memory.
    if (state_.cache) {
      if (auto kept = state_.cache->chat_upstreams(state_.db.write_generation())) {
        return begin(std::move(kept));
      }
    }
    if (may_block) return load_and_begin();
    // The strong pointer keeps the exchange alive until the pool runs the task; the caller's own
    // reference may be gone by then.
    auto task = [self = shared_from_this()](std::stop_token) { self->load_and_begin(); };
    if (!state_.executor || !state_.executor->post(std::move(task))) stopping();
  }

 private:
  // On the pool.
  void load_and_begin() {
    // The generation before the reads: a commit after it drops what is kept.
    const std::uint64_t generation = state_.db.write_generation();
    auto loaded = load_chat_upstreams(state_);
    if (!loaded) return answer(gateway_api_error(500, loaded.error().display()));
    if (state_.cache) state_.cache->keep_chat_upstreams(*loaded, generation);
    begin(std::move(*loaded));
  }

  void begin(std::shared_ptr<const ChatUpstreams> upstreams) {
    // Stored in the member before anything is resolved from it, because later attempts still read
    // keys and settings from the same snapshot. A commit made during the request therefore does
    // not change its targets halfway.
    upstreams_ = std::move(upstreams);
    const ChatUpstreams& u = *upstreams_;
    const ModelReference reference = parse_model_reference(request_.model, slug_set(u.slugs));
    auto resolved = resolve_upstream_targets(u.providers, u.slugs, reference,
                                             u.settings.gateway_auto_model_routing);
    // A refusal to resolve the model is already a finished response and goes out before any
    // provider is tried.
    if (auto* refusal = std::get_if<GatewayResponse>(&resolved)) {
      return answer(std::move(*refusal));
    }
    targets_ = std::move(std::get<std::vector<UpstreamTarget>>(resolved));
    // Failover needs three things: no provider named in the model reference, at least two targets,
    // and automatic routing switched on. Two targets with routing on and no slug give false; the
    // same two with a slug give true, and the first failure is then final.
    single_attempt_ =
        reference.provider_slug || targets_.size() < 2 || !u.settings.gateway_auto_model_routing;
    next_attempt();
  }

  // Preparing covers the work between calls. WaitingWhole and WaitingFirst mean a call is out and
  // nothing has been answered; a retryable failure leads from either back to Preparing. Answered
  // is a stream whose response has been chosen and whose items still flow. Done accepts no more
  // replies. Each change is made under the mutex, so of a reply and a departing client only one
  // wins.
  enum class Phase { Preparing, WaitingWhole, WaitingFirst, Answered, Done };

  // On the pool: the next target's attempt, up to its provider call.
  void next_attempt() {
    const providers::ProviderRegistry& registry = registry_of(state_);
    // The loop itself only steps over targets without a key. Once a call is started the function
    // returns, and the failure handler enters it again for the next target.
    while (next_target_ < targets_.size()) {
      {
        std::lock_guard lock(mutex_);
        if (client_gone_) break;
      }
      // The position moves on before the attempt, so a later entry takes the following target and
      // none is tried twice.
      const UpstreamTarget& target = targets_[next_target_++];
      ++attempt_;
      const core::ProviderConfig& provider = *target.provider;
      const ChatUpstreams::ProviderKey* key = upstreams_->key_of(provider.id);
      // A missing key is treated as a failure of this upstream: it is marked, and the next target
      // gets its turn. With a single attempt the client gets a 502 at once.
      if (!key || (!key->credential && !key->undecryptable)) {
        mark_upstream_failed(provider.id, target.model_id);
        last_error_ = fmt::format("No active API key for provider '{}'", provider.name);
        if (single_attempt_) return answer(gateway_api_error(502, last_error_));
        continue;
      }
      // A key that exists but does not decrypt ends the request with a 500 even if targets remain.
      // The details went to the log when the snapshot was loaded and are kept out of the answer.
      if (!key->credential) return answer(gateway_api_error(500, "Internal key error"));
      const std::string* plain_key = &key->credential->plain;
      // Replaced for each attempt, because replies and errors have to be redacted with the secrets
      // of the provider that sent them.
      secrets_ = relay_secrets(provider.provider_type, *plain_key,
                               providers::call_secret_texts(provider, *plain_key));
      providers::ProviderRequestContext ctx = providers::build_provider_request_context(
          provider, *plain_key, key->credential->key_id, upstreams_->settings);
      ctx.engine = engine_;
      const providers::ProviderAdapter* adapter = registry.get(provider.provider_type.as_str());
      // A type without an adapter of its own is spoken to through the "openai" one.
      if (!adapter) adapter = registry.get("openai");
      // Points into targets_, which must not be resized or reassigned after begin; the reply
      // handlers still read it when the call ends.
      current_ = &target;
      // A copy, since the adapter consumes its request and a later attempt needs the original,
      // with the model name the client sent.
      core::ChatRequest upstream = request_;
      upstream.model = target.model_id;
      if (request_.stream) return start_stream(*adapter, ctx, std::move(upstream));
      return start_whole(*adapter, ctx, std::move(upstream));
    }
    // Reached when the targets have run out or the client has left. The flag is read again to
    // choose between the two messages; otherwise the last attempt's error is reported.
    bool gone = false;
    {
      std::lock_guard lock(mutex_);
      gone = client_gone_;
    }
    answer(gateway_api_error(502, gone ? std::string(kClientWentAway) : last_error_));
  }

  // ---- whole answers

  void start_whole(const providers::ProviderAdapter& adapter,
                   const providers::ProviderRequestContext& ctx, core::ChatRequest upstream) {
    // The call is published under the lock before it is started, so a client leaving during the
    // start can already cancel it.
    auto call = std::make_shared<providers::ChatCall>();
    {
      std::lock_guard lock(mutex_);
      if (client_gone_) return;  // answered by whoever saw it go
      phase_ = Phase::WaitingWhole;
      whole_call_ = call;
    }
    providers::ChatCallHandler handler;
    // The handler's strong pointer is what keeps the exchange alive while the provider works.
    handler.on_reply = [self = shared_from_this()](core::Result<providers::ChatResponse> reply) {
      // A reply needs no database work when its rows go to the writer: it
      // is answered here, on the engine thread. A failure may move on to
      // the next upstream, which may read the database: on the pool.
      if (reply && self->state_.traffic) return self->on_whole_reply(std::move(reply));
      auto task = [self, reply = std::move(reply)](std::stop_token) mutable {
        self->on_whole_reply(std::move(reply));
      };
      if (!self->state_.executor->post(std::move(task))) self->stopping();
    };
    auto started = adapter.start_chat(ctx, std::move(upstream), state_.provider_limits, *call,
                                      std::move(handler));
    // A call that could not start is treated like a failed reply, so marking, redaction and
    // failover are the same for both.
    if (!started) on_whole_reply(std::unexpected(std::move(started).error()));
  }

  // On the pool (a reply whose rows go to the writer: on the engine thread).
  void on_whole_reply(core::Result<providers::ChatResponse> reply) {
    std::shared_ptr<providers::ChatCall> call;
    {
      std::lock_guard lock(mutex_);
      // A reply that comes after the client left finds the phase changed and is dropped. This
      // check keeps one call from being both recorded as a success and answered as cancelled.
      if (phase_ != Phase::WaitingWhole) return;
      phase_ = Phase::Preparing;
      call = std::move(whole_call_);
    }
    // The handle is let go outside the lock, so the end of the call does not run under the mutex.
    call.reset();
    const UpstreamTarget& target = *current_;
    const core::ProviderConfig& provider = *target.provider;
    if (reply) {
      record_gateway_traffic(
          state_,
          core::GatewayUsageInput{key_.key.id, provider.id, target.model_id,
                                  clamp_tokens(reply->usage.prompt_tokens),
                                  clamp_tokens(reply->usage.completion_tokens)},
          {key_.key.id, key_.key.name, "POST", std::string(kChatPath), target.model_id, provider.id,
           200, elapsed_ms(start_), clamp_tokens(reply->usage.prompt_tokens),
           clamp_tokens(reply->usage.completion_tokens), std::nullopt});
      // The answer is the model's text: the credential is taken out of it
      // as out of a native route's answer.
      GatewayResponse response = GatewayResponse::json(
          200, base::redact_secrets(chat_completion_body(*reply), secrets_.key_texts));
      clear_upstream_failure(provider.id, target.model_id);
      return answer(std::move(response));
    }
    // Redaction comes first because this text goes on to the log, the traffic row, last_error_ and
    // the client. Whether to retry is judged on the redacted text too.
    const std::string text = base::redact_secrets(reply.error().display(), secrets_.texts);
    mark_upstream_failed(provider.id, target.model_id);
    last_error_ = text;
    // Only a final failure gets a traffic row here. An attempt that moves on is just logged, so a
    // request that fails once and then succeeds is recorded once, as a 200.
    if (single_attempt_ || !is_retryable_upstream_error(text)) {
      record_gateway_traffic(state_, std::nullopt,
                             {key_.key.id, key_.key.name, "POST", std::string(kChatPath),
                              target.model_id, provider.id, 502, elapsed_ms(start_), 0, 0, text});
      return answer(gateway_api_error(502, text));
    }
    warn_moving_on("gateway auto-route attempt failed; trying next", text);
    next_attempt();
  }

  // ---- streams

  void start_stream(const providers::ProviderAdapter& adapter,
                    const providers::ProviderRequestContext& ctx, core::ChatRequest upstream) {
    const UpstreamTarget& target = *current_;
    auto relay = std::make_shared<ChatStreamRelay>(ChatStreamRecord{
        state_.db, state_.executor, key_.key.id, key_.key.name, target.provider->id,
        target.model_id, start_, secrets_.texts, state_.traffic,
        state_.provider_limits.low_speed_window, secrets_.key_texts});
    {
      std::lock_guard lock(mutex_);
      if (client_gone_) return;  // answered by whoever saw it go
      relay_ = relay;
      // A single attempt starts out as Answered, because waiting for the first item is useful only
      // if another target could take over.
      phase_ = single_attempt_ ? Phase::Answered : Phase::WaitingFirst;
    }
    // Without failover the answer goes out at once; a failed call then
    // shows as the stream's error event.
    if (single_attempt_) answer_stream(relay);
    providers::ChatCallHandler handler;
    // The handler carries its own attempt's relay, so late items of an abandoned attempt can be
    // told from those of the current one.
    handler.on_items = [self = shared_from_this(),
                        relay](std::vector<providers::ChunkItem>& items) {
      self->on_stream_items(relay, items);
    };
    // Held here until the start returned: the call may end the relay first.
    const std::shared_ptr<providers::ChatCall> call = relay->call();
    if (!call) return;  // given up meanwhile
    auto started = adapter.start_chat(ctx, std::move(upstream), state_.provider_limits, *call,
                                      std::move(handler));
    if (!started) {
      // The failed start is passed on as a one-item batch, so it takes the same way as an error
      // the provider sends first.
      std::vector<providers::ChunkItem> items;
      items.emplace_back(std::unexpected(std::move(started).error()));
      on_stream_items(relay, items);
    }
  }

  // On the engine thread (or the pool, for a call that could not start).
  void on_stream_items(const std::shared_ptr<ChatStreamRelay>& relay,
                       std::vector<providers::ChunkItem>& items) {
    if (items.empty()) return;
    bool answer_now = false;
    {
      std::lock_guard lock(mutex_);
      // A mismatch means this relay was given up, by failover, a departing client or shutdown, and
      // its items must not reach the answer.
      if (relay != relay_) return;
      // Only the very first item decides on failover. A retryable error there drops the relay and
      // moves on; anything else, a final error included, commits to this upstream with status 200.
      // An error after that can be shown only inside the stream.
      if (phase_ == Phase::WaitingFirst) {
        const providers::ChunkItem& first = items.front();
        if (!first.has_value()) {
          std::string text = base::redact_secrets(first.error().display(), secrets_.texts);
          if (is_retryable_upstream_error(text)) {
            // Phase and relay are changed together under the lock, so a further batch of the same
            // call fails the relay check above. The move to the next target goes to the pool,
            // since this is normally the engine thread.
            phase_ = Phase::Preparing;
            relay_.reset();
            relay->abandon();
            auto task = [self = shared_from_this(), text = std::move(text)](std::stop_token) {
              self->stream_attempt_failed(text);
            };
            if (!state_.executor->post(std::move(task))) phase_ = Phase::Done;
            return;
          }
        }
        phase_ = Phase::Answered;
        answer_now = true;
      } else if (phase_ != Phase::Answered) {
        return;
      }
    }
    // Done after the lock is released, because answer() takes the same non-recursive mutex. The
    // response is sent before the first items are handed over, and the batch that made the
    // decision is passed on whole.
    if (answer_now) answer_stream(relay);
    relay->take(items);
  }

  // On the pool: a stream whose first item was a retryable error.
  void stream_attempt_failed(const std::string& text) {
    const UpstreamTarget& target = *current_;
    mark_upstream_failed(target.provider->id, target.model_id);
    last_error_ = text;
    warn_moving_on("gateway auto-route stream attempt failed; trying next", text);
    next_attempt();
  }

  // The relay is begun before its response is sent. Both callers have set the phase to Answered by
  // then, and answer() leaves it so, which lets later items through.
  void answer_stream(const std::shared_ptr<ChatStreamRelay>& relay) {
    GatewayResponse response = GatewayResponse::streamed(200, relay->channel());
    response.add_header("content-type", "text/event-stream");
    response.add_header("cache-control", "no-cache");
    relay->begin();
    clear_upstream_failure(current_->provider->id, current_->model_id);
    answer(std::move(response));
  }

  // ---- the client and the answer

  // On the connection's I/O thread (or wherever the stop was requested):
  // the call goes; an answer already under way is the relay's business.
  void client_left() {
    std::shared_ptr<providers::ChatCall> whole;
    std::shared_ptr<ChatStreamRelay> relay;
    Phase was = Phase::Done;
    {
      std::lock_guard lock(mutex_);
      client_gone_ = true;
      was = phase_;
      // Taking the call or relay and setting Done in one locked step makes this thread the one
      // that answers. While Preparing only the flag is set, as there is no call to stop. An
      // answered stream is left alone.
      if (phase_ == Phase::WaitingWhole) {
        whole = std::move(whole_call_);
        phase_ = Phase::Done;
      } else if (phase_ == Phase::WaitingFirst) {
        relay = std::move(relay_);
        phase_ = Phase::Done;
      }
    }
    // Cancelling happens outside the lock and without waiting, since this may be an I/O thread and
    // a handler may want the mutex.
    if (whole) whole->cancel_without_waiting();
    if (relay) relay->abandon();
    // The whole call's traffic row may need the database, so it is written on the pool, with the
    // answer after it. A stream still waiting for its first item is answered directly on this
    // thread.
    if (was == Phase::WaitingWhole) {
      auto task = [self = shared_from_this()](std::stop_token) {
        const UpstreamTarget& target = *self->current_;
        record_gateway_traffic(self->state_, std::nullopt,
                               {self->key_.key.id, self->key_.key.name, "POST",
                                std::string(kChatPath), target.model_id, target.provider->id, 502,
                                elapsed_ms(self->start_), 0, 0, std::string(kClientWentAway)});
        self->answer(gateway_api_error(502, std::string(kClientWentAway)));
      };
      if (!state_.executor->post(std::move(task))) stopping();
    } else if (was == Phase::WaitingFirst) {
      answer(gateway_api_error(502, std::string(kClientWentAway)));
    }
  }

  // The pool refused a task: the gateway is going away.
  void stopping() { answer(gateway_api_error(502, std::string(kStopping))); }

  // The runtime ends: the call goes, an open stream is cut, and nothing
  // more is written.
  void give_up() {
    std::shared_ptr<providers::ChatCall> whole;
    std::shared_ptr<ChatStreamRelay> relay;
    {
      std::lock_guard lock(mutex_);
      // The same flag as for a departed client, so an attempt loop running elsewhere stops before
      // its next target. Unlike client_left, this takes the relay in any phase, which is how a
      // stream already being sent is cut too.
      client_gone_ = true;
      whole = std::move(whole_call_);
      relay = std::move(relay_);
    }
    if (whole) whole->cancel_without_waiting();
    if (relay) {
      relay->abandon();
      relay->channel()->abort();
    }
    answer(gateway_api_error(502, std::string(kStopping)));
  }

  // The responder is moved out under the lock, so of several threads answering at once only one
  // gets it, and sending happens after the lock is released. An Answered phase is kept, as turning
  // it into Done would make on_stream_items drop the rest of the stream.
  void answer(GatewayResponse response) {
    Responder responder;
    {
      std::lock_guard lock(mutex_);
      responder = std::move(responder_);
      if (phase_ != Phase::Answered) phase_ = Phase::Done;
    }
    responder.send(std::move(response));
  }

  // Must run before next_attempt, which replaces current_. The attempt number counts skipped
  // targets as well: if the first has no key and the second fails, the log says attempt 2.
  void warn_moving_on(std::string_view what, const std::string& text) {
    base::log::warn(kHandlersTarget, "{}",
                    base::log::log_line(what, {{"attempt", static_cast<std::uint64_t>(attempt_)},
                                               {"provider", current_->provider->name},
                                               {"model", current_->model_id},
                                               {"error", text}}));
  }

  // A copy, because the exchange goes on after the function that received the state has returned.
  const GatewayState state_;
  const AuthenticatedKey key_;
  const core::ChatRequest request_;
  base::http::HttpEngine* const engine_;  // the provider calls'; null: the shared one
  // Taken when the exchange is built, so recorded durations include the database reads and earlier
  // failed attempts, but not the reading of the body.
  const std::chrono::steady_clock::time_point start_;
  CallRegistry::Registration registration_;
  // Destroying a stop callback waits for a run in progress on another thread, so it must not be
  // reset while holding mutex_, which client_left locks.
  std::optional<std::stop_callback<std::function<void()>>> on_client_gone_;

  // The attempts' state, used by one thread at a time (the pool, or the
  // engine thread that hands a stream's first items).
  std::shared_ptr<const ChatUpstreams> upstreams_;
  std::vector<UpstreamTarget> targets_;
  std::size_t next_target_ = 0;
  std::size_t attempt_ = 0;
  bool single_attempt_ = true;
  std::string last_error_;
  // Null until the first target with a usable key is reached; the reply handlers run only after
  // that.
  const UpstreamTarget* current_ = nullptr;
  RelaySecrets secrets_;

  std::mutex mutex_;
  Responder responder_;
  Phase phase_ = Phase::Preparing;
  bool client_gone_ = false;
  std::shared_ptr<providers::ChatCall> whole_call_;
  std::shared_ptr<ChatStreamRelay> relay_;
};

}  // namespace

namespace {

// A body larger than this is parsed on the pool rather than on an I/O thread.
constexpr std::size_t kBodyParsedInPlace = 64 * 1024;

// The request's key must be set, as it is dereferenced without a check. A body that cannot become
// a chat request is answered here, before an exchange exists.
void serve_chat_body(const GatewayState& state, const std::shared_ptr<GatewayRequest>& request,
                     BodyRead body, Responder responder, bool may_block) {
  ChatExtraction extracted = chat_request_from_body(std::move(body));
  if (auto* refusal = std::get_if<GatewayResponse>(&extracted)) {
    return responder.send(std::move(*refusal));
  }
  handle_chat_completions(state, *request->key, std::move(std::get<core::ChatRequest>(extracted)),
                          request->stop, std::move(responder), may_block, request->engine);
}

}  // namespace

void chat_completions_route(const GatewayState& state, GatewayRequest request,
                            Responder responder) {
  if (auto refusal = refuse_chat_content_type(request)) return responder.send(std::move(*refusal));
  // The body comes on the connection's I/O thread, or at once on this one.
  // This thread may wait for the database unless it is the I/O thread too.
  const bool caller_may_block = !request.on_io_thread;
  const std::thread::id caller = std::this_thread::get_id();
  // On the heap, because the body is read asynchronously and the callback needs the request's key,
  // stop token and engine after this function has returned.
  auto shared = std::make_shared<GatewayRequest>(std::move(request));
  shared->body.read_all_async(
      kChatBodyLimit,
      [state, shared, caller_may_block, caller,
       responder = std::make_shared<Responder>(std::move(responder))](BodyRead body) mutable {
        // Being on the same thread as the caller means the body was there at once. On a different
        // thread the callback runs on the connection's I/O thread, which must not wait for the
        // database.
        const bool may_block = caller_may_block && std::this_thread::get_id() == caller;
        // On an I/O thread a body of exactly 65,536 bytes is still parsed in place, and one of
        // 65,537 goes to the pool. A failed read has no size to test and takes the pool as well.
        if (may_block || (body && body->size() <= kBodyParsedInPlace)) {
          return serve_chat_body(state, shared, std::move(body), std::move(*responder), may_block);
        }
        auto task = [state, shared, body = std::move(body),
                     responder = std::move(responder)](std::stop_token) mutable {
          serve_chat_body(state, shared, std::move(body), std::move(*responder), true);
        };
        // A refused task drops its responder, which answers 500.
        if (state.executor) state.executor->post(std::move(task));
      });
}

void handle_chat_completions(const GatewayState& state, const AuthenticatedKey& key,
                             core::ChatRequest request, std::stop_token client_gone,
                             Responder responder, bool may_block, base::http::HttpEngine* engine) {
  // The exchange has to be owned by a shared pointer before start, which calls shared_from_this.
  // This local reference ends on return; from then on pending tasks and call handlers keep the
  // exchange alive.
  auto exchange =
      std::make_shared<ChatExchange>(state, key, std::move(request), std::move(responder), engine);
  exchange->start(std::move(client_gone), may_block);
}

}  // namespace tarsk::gateway
