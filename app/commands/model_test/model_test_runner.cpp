/*
 * Runs one model test from request to result: it registers the id, checks the input, claims the
 * provider and model pair, loads what the call needs, then makes one measured call and reports how
 * it ended. Chat tests read a stream in short waits, while embedding and rerank tests make a
 * blocking call under a time limit; both produce the same outcome record, which is copied into the
 * result. The registration's stop token links the phases: it is checked between the setup steps
 * and also passed into the adapter call. Only a refused registration or an undelivered first
 * message gives an error instead of a result.
 */
#include "app/commands/model_test/model_test_runner.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <stop_token>
#include <utility>

#include "app/commands/model_test/model_test_registry.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/time_limit.hpp"
#include "base/unicode.hpp"
#include "core/context/chat_params.hpp"
#include "core/crypto.hpp"
#include "core/redaction.hpp"
#include "core/repo/provider/key_secrets.hpp"
#include "core/repo/provider/provider_listing.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/repo/provider/provider_rules.hpp"
#include "core/repo/settings_store.hpp"
#include "core/think_tags.hpp"
#include "providers/adapter.hpp"
#include "providers/bedrock/adapter.hpp"
#include "providers/chunk_stream.hpp"
#include "providers/registry.hpp"
#include "providers/request_context.hpp"

namespace tarsk::app {

namespace {

using Clock = std::chrono::steady_clock;
using Status = ModelTestStatus;

constexpr std::string_view kLogTarget = "tarsk_lib::model_test";
// How long a wait for the next stream item lasts before the cancellation
// flag and the time limit are looked at again.
constexpr std::chrono::milliseconds kWaitSlice{20};

constexpr std::string_view kNoVisibleText = "The model did not return visible text";

// Uses the steady clock, so a change of the system time during a test does not distort the
// figures.
std::uint64_t elapsed_ms(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(ms.count(), 0));
}

bool has_visible_character(std::string_view text) {
  return !base::unicode::trim_white_space(text).empty();
}

// The reply text a chat test collects: at most 500 characters, the rest of
// the reply dropped.
class PreviewText {
 public:
  // The limit counts code points, not bytes, over all calls together: with 480 stored, a part of
  // 50 adds its first 20 and later parts are ignored.
  void append(std::string_view text) {
    if (chars_ >= kMaxModelTestPreviewChars) return;
    const std::string_view part =
        base::unicode::first_code_points(text, kMaxModelTestPreviewChars - chars_);
    text_.append(part);
    chars_ += base::unicode::count_code_points(part);
  }
  // Trimmed; none when nothing visible is left.
  std::optional<std::string> preview() const {
    // Trimming waits until here because blanks at the edge of one chunk may stand between two
    // words of the reply. Leading blanks therefore still use up part of the limit while
    // collecting.
    const std::string_view trimmed = base::unicode::trim_white_space(text_);
    if (trimmed.empty()) return std::nullopt;
    return std::string(base::unicode::first_code_points(trimmed, kMaxModelTestPreviewChars));
  }

 private:
  std::string text_;
  std::size_t chars_ = 0;
};

// What the measured call ends with.
struct CallOutcome {
  // Starts as failed, so an outcome that nobody completes cannot pass for a success.
  Status status = Status::Failed;
  std::optional<std::string> code;
  std::optional<std::string> detail;
  std::optional<std::uint64_t> first_text_ms;
  std::optional<std::uint64_t> total_ms;
  std::optional<std::string> preview;
};

// Leaves the timings and the preview absent; callers that have measured something fill them in.
CallOutcome outcome(Status status, std::optional<std::string> code = std::nullopt,
                    std::optional<std::string> detail = std::nullopt) {
  CallOutcome out;
  out.status = status;
  out.code = std::move(code);
  out.detail = std::move(detail);
  return out;
}

// Everything the measured call works with.
struct MeasuredCall {
  // The reference members point at objects owned by the caller, so those must outlive the call.
  // run_model_test keeps them as locals until the outcome is back.
  ModelTestKind kind;
  const providers::ProviderRequestContext& ctx;
  const providers::ProviderAdapter& adapter;
  const core::Model& model;
  const core::AppSettings& settings;
  std::string prompt;
  std::optional<std::string> thinking_level;
  const std::string& test_id;
  const ModelTestProgressSink& progress;
  std::stop_token cancel;
  std::chrono::milliseconds limit;
};

// What a timed-out test reports as its total: the limit itself rather than the slightly later
// moment it was noticed, so 120 seconds gives 120000.
std::uint64_t limit_ms(const MeasuredCall& call) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(call.limit.count(), 0));
}

// Builds a single user message. No values specific to this request go into the parameter
// calculation, only the model's output limit, the settings and the model's overrides, so the test
// runs with the model's configured parameters.
core::ChatRequest chat_request(const MeasuredCall& call) {
  const auto& overrides = call.model.param_overrides;
  const core::ChatParams params = core::clamp_output_tokens(
      std::nullopt, std::nullopt, std::nullopt, call.model.max_output_tokens, call.settings,
      overrides, overrides ? overrides->force_max_tokens : std::nullopt);
  core::ChatRequest request;
  request.model = call.model.model_id;
  request.messages.push_back(core::text_message("user", call.prompt));
  request.temperature = params.temperature;
  request.top_p = params.top_p;
  request.max_tokens = params.max_tokens;
  // The time to the first text can only be measured on a streamed reply.
  request.stream = true;
  request.thinking_level = call.thinking_level;
  if (overrides) {
    request.reasoning_profile = overrides->reasoning_profile;
    request.thinking_param_style = overrides->thinking_param_style;
    request.use_max_completion_tokens = overrides->use_max_completion_tokens;
    request.extra_body = overrides->extra_body;
  }
  return request;
}

// The incomplete code of a finish reason that is not a clean stop.
std::optional<std::string_view> unfinished_code(std::optional<core::FinishReason> reason) {
  // A missing reason counts as nothing unusual: a stream that finished with visible text and gave
  // no reason passes.
  if (!reason) return std::nullopt;
  switch (*reason) {
    case core::FinishReason::ToolCalls:
      return "tool_calls";
    case core::FinishReason::OutputLimit:
      return "output_limit";
    case core::FinishReason::Other:
      return "unknown_finish_reason";
    case core::FinishReason::Stop:
    // Yields no code because run_chat has already turned a filtered reply into a failure before it
    // asks here.
    case core::FinishReason::ContentFilter:
      return std::nullopt;
  }
  return std::nullopt;
}

// Reads the stream until it is done, ends, fails, is cancelled or reaches the deadline, and notes
// on the way what was seen. The code after the loop then picks one status from those notes, and
// the order of its checks decides which cause wins when several apply.
CallOutcome run_chat(const MeasuredCall& call) {
  // A copy, because the shared context is const and this call needs its own stop token in it.
  providers::ProviderRequestContext ctx = call.ctx;
  ctx.stop = call.cancel;
  const auto start = Clock::now();
  const auto deadline = start + call.limit;
  // Dropping the stream (on every return) stops its task and its transfer.
  providers::ChunkStream stream = call.adapter.chat_stream(ctx, chat_request(call));

  core::ThinkTagSplitter splitter;
  PreviewText collected;
  std::optional<std::uint64_t> first_text_ms;
  std::optional<core::FinishReason> finish_reason;
  std::optional<std::string> error_text;
  bool tool_calls_seen = false;
  bool reasoning_seen = false;
  bool done = false;

  // Captures by reference, so each outcome carries the first text time and the preview as they
  // stand when it is built. A cancelled or failed test thus still shows the text received so far.
  const auto measured = [&](Status status, std::optional<std::string> code = std::nullopt,
                            std::optional<std::string> detail = std::nullopt) {
    CallOutcome out = outcome(status, std::move(code), std::move(detail));
    out.first_text_ms = first_text_ms;
    out.total_ms = elapsed_ms(start);
    out.preview = collected.preview();
    return out;
  };
  // Handles one visible part; an outcome when the interface stopped
  // listening.
  const auto visible = [&](std::string_view text) -> std::optional<CallOutcome> {
    // A chunk holding only a line break is collected but does not count as the first text. The
    // time is set once and reported once.
    if (!first_text_ms && has_visible_character(text)) {
      first_text_ms = elapsed_ms(start);
      if (!call.progress(model_test_first_text_message(call.test_id, *first_text_ms))) {
        return measured(Status::Cancelled, "progress_closed");
      }
    }
    collected.append(text);
    return std::nullopt;
  };

  for (;;) {
    // Checked before the deadline, so a test that is both cancelled and out of time ends as
    // cancelled.
    if (call.cancel.stop_requested()) return measured(Status::Cancelled, "cancelled");
    const auto now = Clock::now();
    if (now >= deadline) {
      CallOutcome out = outcome(Status::Timeout, "timeout");
      out.first_text_ms = first_text_ms;
      out.total_ms = limit_ms(call);
      out.preview = collected.preview();
      return out;
    }
    // Waits for the shorter of the slice and the time left: with 7 ms to go it waits 7 ms, not 20.
    // A silent stream therefore delays the reaction to a cancel by about one slice at most.
    auto next = stream.next(std::min(deadline, now + kWaitSlice));
    // Only the slice has run out, not the test; the checks at the top of the loop decide whether
    // to go on.
    if (next.kind == providers::ChunkStream::Next::Kind::TimedOut) continue;
    if (next.kind == providers::ChunkStream::Next::Kind::End || !next.item) break;
    auto& item = *next.item;
    if (!item) {
      // A stream cut before its protocol end is not a failure of the
      // service: the outcome below reports it as an incomplete stream.
      if (item.error() != providers::stream_ended_without_terminal_error()) {
        error_text = item.error().display();
      }
      break;
    }
    const core::ChatStreamChunk& chunk = *item;
    // Kept across chunks, since the reason may arrive before the chunk marked done. A later chunk
    // without a reason does not erase it.
    if (chunk.finish_reason) finish_reason = chunk.finish_reason;
    if (chunk.tool_calls && !chunk.tool_calls->empty()) tool_calls_seen = true;
    if (chunk.thinking && has_visible_character(*chunk.thinking)) reasoning_seen = true;
    if (chunk.content) {
      // Content passes through the splitter first, so reasoning written inside the reply's own
      // tags does not count as visible text.
      if (auto closed = visible(splitter.push(*chunk.content))) return *closed;
    }
    // Looked at after the content, so text carried by the final chunk is still collected.
    if (chunk.done) {
      done = true;
      break;
    }
  }

  if (splitter.saw_reasoning) reasoning_seen = true;
  // Hands over text the splitter was still holding back when the stream stopped. This has to
  // precede the visible text check below, because it may be the only text of the reply.
  if (auto closed = visible(splitter.finish())) return *closed;

  const bool visible_text = first_text_ms.has_value();
  if (error_text) return measured(Status::Failed, "provider", std::move(error_text));
  // The loop can also be left by a break, so a cancel that came during the last wait is caught
  // here.
  if (call.cancel.stop_requested()) return measured(Status::Cancelled, "cancelled");
  // Comes before the text checks: a filtered reply fails even if some text arrived first, and that
  // text remains in the preview.
  if (finish_reason == core::FinishReason::ContentFilter) {
    return measured(Status::Failed, "content_filter", "The model filtered the response");
  }
  // With the reply "1", a finish reason of Stop passes, while OutputLimit gives incomplete with
  // "output_limit".
  if (done && visible_text) {
    if (auto code = unfinished_code(finish_reason)) {
      return measured(Status::Incomplete, std::string(*code));
    }
    return measured(Status::Passed);
  }
  if (done) {
    const std::string detail(kNoVisibleText);
    // Relies on the calls seen in the chunks, so it applies even when the finish reason says Stop
    // or is missing.
    if (tool_calls_seen) return measured(Status::Incomplete, "tool_calls", detail);
    // Goes before the reasoning check: a model that spends its whole output limit on thinking is
    // reported as "output_limit", not "thinking_only".
    if (auto code = unfinished_code(finish_reason)) {
      return measured(Status::Incomplete, std::string(*code), detail);
    }
    if (reasoning_seen) return measured(Status::Incomplete, "thinking_only", detail);
    return measured(Status::Failed, "empty_result", detail);
  }
  // The stream stopped without a done chunk. Text that did arrive makes the test incomplete;
  // without any it has failed.
  return measured(visible_text ? Status::Incomplete : Status::Failed, "incomplete_stream",
                  providers::stream_ended_without_terminal_error().message());
}

// Runs a blocking adapter call under the time limit, woken by a cancel.
// `timed_out` / `cancelled` tell how it was stopped, if it was.
struct BlockingCall {
  // Both flags can be set for the same call; stopped_outcome settles which one is reported.
  bool timed_out = false;
  bool cancelled = false;
  std::uint64_t total_ms = 0;
};

template <typename Call>
BlockingCall run_blocking(const MeasuredCall& call, Call&& invoke) {
  BlockingCall out;
  const auto start = Clock::now();
  out.timed_out = base::run_with_time_limit(call.limit, [&](std::stop_token limit) {
    // The context takes a single stop token, so this source joins the time limit and the user's
    // cancel. It is declared before the two callbacks so that they are destroyed first and never
    // refer to a dead source.
    std::stop_source stop;
    std::stop_callback on_limit(limit, [&stop] { stop.request_stop(); });
    std::stop_callback on_cancel(call.cancel, [&stop] { stop.request_stop(); });
    providers::ProviderRequestContext ctx = call.ctx;
    ctx.stop = stop.get_token();
    invoke(ctx);
    // Read after the call returns, so a cancel that arrives just as the answer does still ends the
    // test as cancelled.
    out.cancelled = call.cancel.stop_requested();
  });
  out.total_ms = elapsed_ms(start);
  return out;
}

// The outcome of a blocking call that was stopped, if it was.
std::optional<CallOutcome> stopped_outcome(const MeasuredCall& call, const BlockingCall& ran) {
  // A timeout outranks a cancel here, and its total is the limit; a cancelled call reports the
  // time it really took.
  if (ran.timed_out) {
    CallOutcome out = outcome(Status::Timeout, "timeout");
    out.total_ms = limit_ms(call);
    return out;
  }
  if (ran.cancelled) {
    CallOutcome out = outcome(Status::Cancelled, "cancelled");
    out.total_ms = ran.total_ms;
    return out;
  }
  return std::nullopt;
}

// A blocking call whose answer is judged as a whole: stopped, failed
// ("provider", with `no_answer` when the call never answered), unusable
// ("empty_result" with `unusable`, when `preview` gives no text) or passed
// with the text `preview` gives.
template <typename Response, typename Send, typename Preview>
CallOutcome run_checked_call(const MeasuredCall& call, Send&& send, std::string_view no_answer,
                             std::string_view unusable, Preview&& preview) {
  // Two layers: the optional stays empty if the call never produced anything, and the result
  // inside it holds either a response or the adapter's error.
  std::optional<core::Result<Response>> answer;
  const BlockingCall ran =
      run_blocking(call, [&](const providers::ProviderRequestContext& ctx) { answer = send(ctx); });
  // Must come before the answer is judged, because a stopped call may leave an error that would
  // otherwise be reported as a provider failure.
  if (auto stopped = stopped_outcome(call, ran)) return *stopped;

  CallOutcome out;
  out.total_ms = ran.total_ms;
  if (!answer || !*answer) {
    out.status = Status::Failed;
    out.code = "provider";
    out.detail = answer ? answer->error().display() : std::string(no_answer);
    return out;
  }
  // The preview function is also the validity check: returning no text is how it rejects a
  // response.
  std::optional<std::string> shown = preview(**answer);
  if (!shown) {
    out.status = Status::Failed;
    out.code = "empty_result";
    out.detail = std::string(unusable);
    return out;
  }
  out.status = Status::Passed;
  out.preview = std::move(shown);
  return out;
}

// Sends one fixed text and accepts the answer only if it is a well-formed vector. The time to
// first text stays absent, as nothing is streamed.
CallOutcome run_embedding(const MeasuredCall& call) {
  providers::EmbedRequest request;
  request.model = call.model.model_id;
  request.input = {std::string(kModelTestProbeText)};
  return run_checked_call<providers::EmbedResponse>(
      call,
      [&](const providers::ProviderRequestContext& ctx) {
        return call.adapter.embed(ctx, request);
      },
      "Embedding call did not answer", "Embedding response was empty or invalid",
      [](const providers::EmbedResponse& response) -> std::optional<std::string> {
        // One input must give exactly one vector. A vector of 1024 finite numbers with 1024
        // declared dimensions shows "dim 1024"; 1024 numbers declared as 1536, an empty vector or
        // a NaN inside it makes the response unusable.
        const bool usable =
            response.embeddings.size() == 1 && !response.embeddings.front().empty() &&
            response.embeddings.front().size() == response.dimensions &&
            std::all_of(response.embeddings.front().begin(), response.embeddings.front().end(),
                        [](float value) { return std::isfinite(value); });
        if (!usable) return std::nullopt;
        return fmt::format("dim {}", response.dimensions);
      });
}

// Ranks a single document against a query with the same text, so the only valid answer is one
// result with index 0. The value of the score is shown but not judged, beyond being finite.
CallOutcome run_rerank(const MeasuredCall& call) {
  providers::RerankRequest request;
  request.model = call.model.model_id;
  request.query = std::string(kModelTestProbeText);
  request.documents = {std::string(kModelTestProbeText)};
  request.top_n = 1;
  return run_checked_call<providers::RerankResponse>(
      call,
      [&](const providers::ProviderRequestContext& ctx) {
        return call.adapter.rerank(ctx, request);
      },
      "Rerank call did not answer", "Rerank response was empty or invalid",
      [](const providers::RerankResponse& response) -> std::optional<std::string> {
        const auto& results = response.results;
        // Scores are 32-bit values; the preview shows the float's own digits.
        const bool usable = results.size() == 1 && results.front().index == 0 &&
                            std::isfinite(static_cast<float>(results.front().relevance_score));
        if (!usable) return std::nullopt;
        // Four decimals are always printed, so 0.5 becomes "score 0.5000".
        return fmt::format("score {:.4f}", static_cast<float>(results.front().relevance_score));
      });
}

CallOutcome execute_model_test(const MeasuredCall& call) {
  // Nothing has been sent yet, so this outcome carries no timings.
  if (call.cancel.stop_requested()) return outcome(Status::Cancelled, "cancelled");
  switch (call.kind) {
    case ModelTestKind::Chat:
      return run_chat(call);
    case ModelTestKind::Embedding:
      return run_embedding(call);
    case ModelTestKind::Rerank:
      return run_rerank(call);
  }
  return outcome(Status::Unsupported, "unsupported");
}

}  // namespace

// The cheap checks come first and the network call last. Once the test is registered and the first
// message delivered, each way out goes through `end`, so it is logged and returned as a result
// with a status and a code.
std::expected<ModelTestResult, std::string> run_model_test(
    AppState& state, const providers::ProviderRegistry& registry, const ModelTestRequest& request,
    const ModelTestProgressSink& progress, const ModelTestOptions& options) {
  // Unregisters the test on every way out of this function.
  auto registration = ModelTestRegistration::add(state.model_tests, request.test_id);
  if (!registration) return std::unexpected(std::move(registration).error());
  // Sent after the id is in the registry, so an interface that reacts to it with a cancel finds
  // the test.
  if (auto sent = progress(model_test_registered_message(request.test_id)); !sent) {
    return std::unexpected("Failed to register model test progress: " + sent.error());
  }

  ModelTestResult result;
  result.test_id = request.test_id;
  result.provider_id = request.provider_id;
  result.model_id = request.model_id;
  result.checked_at = base::time::now_unix_seconds();
  // Fills in the verdict and returns a copy of the result with the fields set so far. The log line
  // names the id, status and code but leaves out the detail.
  const auto end = [&](Status status, std::optional<std::string> code = std::nullopt,
                       std::optional<std::string> detail = std::nullopt) {
    result.status = status;
    result.error_code = std::move(code);
    result.error_detail = std::move(detail);
    base::log::info(kLogTarget, "Model test finished test_id={} status={} error_code={}",
                    result.test_id, model_test_status_text(status),
                    result.error_code.value_or("none"));
    return result;
  };
  const std::stop_token cancel = registration->cancel_token();
  const core::DbPool& pool = state.db;

  // The setup steps do not receive the token, so a cancel takes effect at the checks placed
  // between them.
  if (cancel.stop_requested()) return end(Status::Cancelled, "cancelled");
  auto prompt = core::normalize_model_test_prompt(request.prompt);
  if (!prompt) return end(Status::Failed, "invalid_prompt", prompt.error().message());
  auto thinking_level = core::parse_reasoning_effort(request.thinking_level);
  if (!thinking_level)
    return end(Status::Failed, "invalid_reasoning", thinking_level.error().message());

  auto provider_id = core::ensure_builtin_provider(pool, request.provider_id);
  if (!provider_id) return end(Status::Failed, "provider", provider_id.error().display());
  // From here on the resolved id is used for the claim, the lookups and the result, in place of
  // the one requested.
  result.provider_id = *provider_id;

  // Claiming before the provider is loaded keeps a second test of the same pair from going any
  // further. The claim is given up when the registration leaves scope.
  switch (registration->claim_pair(*provider_id, request.model_id)) {
    case ModelTestRegistration::PairClaim::Busy:
      return end(Status::Failed, "already_running", "A test for this model is already running");
    case ModelTestRegistration::PairClaim::NotRegistered:
      return end(Status::Failed, "already_running", "Model test is not registered");
    case ModelTestRegistration::PairClaim::Claimed:
      break;
  }
  if (cancel.stop_requested()) return end(Status::Cancelled, "cancelled");

  auto provider = core::get_provider(pool, *provider_id);
  if (!provider) return end(Status::Failed, "provider", provider.error().display());
  // Points into the loaded provider, which therefore has to stay alive and unchanged until the
  // call is over.
  const auto model =
      std::find_if(provider->models.begin(), provider->models.end(),
                   [&](const core::Model& m) { return m.model_id == request.model_id; });
  if (model == provider->models.end()) {
    return end(Status::Failed, "model_not_found", "Model not found on this provider");
  }
  const std::string_view type_key = provider->provider_type.as_str();
  const auto kind = model_test_kind_of(model->model_type);
  const auto kinds = model_test_kinds(type_key);
  // Both the model and the provider type must allow the test: a rerank model under "openai" has a
  // kind, but that row lists only chat and embedding, so it is unsupported.
  if (!kind || std::find(kinds.begin(), kinds.end(), *kind) == kinds.end()) {
    return end(Status::Unsupported, "unsupported");
  }

  // Comes after the support check, so no key is decrypted for a test that cannot run.
  auto key = core::get_active_provider_key(pool, *provider_id);
  if (!key) return end(Status::Failed, "no_active_key", key.error().display());
  auto secret = core::decrypt_secret(key->key_encrypted, state.master_key);
  if (!secret) return end(Status::Failed, "provider", secret.error().display());
  auto settings = core::load_settings(pool);
  if (!settings) return end(Status::Failed, "settings", settings.error().display());
  auto headers = providers::parse_custom_headers(provider->custom_headers);
  if (!headers) {
    return end(Status::Failed, "custom_headers",
               "Invalid custom headers: " + headers.error().message);
  }
  const providers::ProviderRequestContext ctx = providers::build_provider_request_context(
      *provider, *secret, key->id, *settings, std::move(*headers));
  if (cancel.stop_requested()) return end(Status::Cancelled, "cancelled");

  // A model test tries each Bedrock request once: a throttled test reports
  // at once rather than after the client's back-off.
  const providers::ProviderAdapter* adapter =
      type_key == "bedrock" ? &providers::single_attempt_bedrock_adapter() : registry.get(type_key);
  if (!adapter) return end(Status::Unsupported, "unsupported");

  // The last step before the measured call, so the setup work is not part of the reported times.
  // If the message cannot be delivered, the request is not sent at all.
  if (!progress(model_test_request_started_message(request.test_id))) {
    return end(Status::Cancelled, "progress_closed");
  }

  const MeasuredCall call{
      .kind = *kind,
      .ctx = ctx,
      .adapter = *adapter,
      .model = *model,
      .settings = *settings,
      .prompt = prompt->value_or(std::string(kDefaultModelTestPrompt)),
      .thinking_level = *thinking_level,
      .test_id = request.test_id,
      .progress = progress,
      .cancel = cancel,
      .limit = options.time_limit,
  };
  CallOutcome measured = execute_model_test(call);
  result.first_text_ms = measured.first_text_ms;
  result.total_ms = measured.total_ms;
  result.response_preview = std::move(measured.preview);
  if (measured.detail) {
    // The detail can quote an error from the provider, so the secret texts of this call are handed
    // to the redaction before the detail enters the result. The codes need none, being fixed words
    // from this file.
    measured.detail = core::redacted_error_detail(
        *measured.detail, providers::call_secret_texts(provider->provider_type, ctx));
  }
  return end(measured.status, std::move(measured.code), std::move(measured.detail));
}

}  // namespace tarsk::app
