/*
 * Asks the conversation's own model for one search query, at most twice. generate_search_query
 * gathers the conversation, provider, key and settings, builds a history from the messages after
 * the last context marker, and sends it through the adapter registered for the provider's type.
 * The answer goes to clean_generated_search_query, whose error is what leads to the second,
 * stricter attempt; an error from the adapter ends the command at once. The message builder, the
 * role rewrite and the cleaner work on their arguments alone, so they can be called without a
 * database or a network.
 */
#include "app/commands/conversations/search_query.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <array>

#include "app/state/app_state.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "core/redaction.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "core/repo/provider/key_secrets.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/repo/settings_store.hpp"
#include "core/types/attachment_checks.hpp"
#include "core/types/content_cleaning.hpp"
#include "providers/registry.hpp"
#include "providers/request_context.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kSearchQueryLogTarget = "tarsk_app::search_query";
constexpr std::size_t kHistoryMessages = 6;
constexpr std::size_t kMaxChars = 500;
constexpr std::uint32_t kFirstMaxTokens = 96;
constexpr std::uint32_t kRetryMaxTokens = 1024;
constexpr std::string_view kFence = "```";

// White space to single spaces one for one, then the first 500 characters.
std::string flatten(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  // The limit counts characters, not bytes, so 500 characters of three bytes each give 1500 bytes.
  // An invalid sequence is copied as it stands and counts as one.
  for (std::size_t pos = 0; pos < text.size() && chars < kMaxChars; ++chars) {
    const auto d = base::unicode::decode_utf8(text, pos);
    if (d.valid() && base::unicode::is_white_space(d.code_point)) {
      // Runs are not collapsed: "a\n\nb" becomes "a" and "b" with two spaces between. Line breaks
      // have to go because build_search_query_messages gives each history message a line of its
      // own.
      out += ' ';
    } else {
      out += text.substr(pos, d.length);
    }
    pos += d.length;
  }
  return out;
}

std::string_view trim(std::string_view text) { return base::unicode::trim_white_space(text); }

core::ChatRequest search_query_request(const std::string& model,
                                       std::vector<core::ChatMessage> messages,
                                       std::uint32_t max_tokens,
                                       std::optional<bool> use_max_completion_tokens) {
  core::ChatRequest request;
  request.model = model;
  request.messages = std::move(messages);
  request.temperature = 0.0;
  request.max_tokens = max_tokens;
  request.stream = false;
  request.thinking_budget = 0;
  request.thinking_level = "off";
  request.use_max_completion_tokens = use_max_completion_tokens;
  return request;
}

// Counts the contents without the roles, and after flatten has cut them, so the logged
// prompt_chars can be far below the size of the stored messages.
std::size_t count_prompt_chars(const std::vector<core::ChatMessage>& messages) {
  std::size_t total = 0;
  for (const auto& m : messages)
    total += base::unicode::count_code_points(core::content_text(m.content));
  return total;
}

// Thinking that is there but blank counts as absent.
bool has_thinking(const providers::ChatResponse& reply) {
  return reply.thinking && !trim(*reply.thinking).empty();
}

}  // namespace

std::vector<core::ChatMessage> build_search_query_messages(
    std::span<const core::ChatMessage> history, std::string_view latest, bool retry) {
  // With 10 messages first is 4 and indexes 4 to 9 go in; with 6 or fewer it is 0. The comparison
  // has to guard the subtraction, since size() is unsigned and 3 - 6 would wrap to a huge index.
  const std::size_t first =
      history.size() > kHistoryMessages ? history.size() - kHistoryMessages : 0;
  std::string lines;
  for (std::size_t i = first; i < history.size(); ++i) {
    if (!lines.empty() || i > first) lines += '\n';
    // Any role other than "assistant" is labelled as the user, a system message included, so
    // callers filter the history first.
    lines += history[i].role == "assistant" ? "Assistant: " : "User: ";
    lines += flatten(core::content_text(history[i].content));
  }
  // Each entry brings its label, so a message with blank content still leaves "User: " here, and
  // "(none)" stands for a history without entries.
  if (trim(lines).empty()) lines = "(none)";
  return {core::text_message("system",
                             std::string(retry ? kSearchQueryRetryPrompt : kSearchQueryPrompt)),
          core::text_message(
              "user", fmt::format("Conversation history:\n{}\n\nLatest user message:\n{}\n\n{}",
                                  lines, flatten(latest),
                                  retry ? kSearchQueryRetryInstruction : kSearchQueryInstruction))};
}

void apply_no_system_role(std::vector<core::ChatMessage>& messages, bool no_system_role) {
  if (!no_system_role) return;
  for (auto& m : messages) {
    // Only the role changes, not the place: the prompt then comes as the first of two user
    // messages in a row.
    if (m.role == "system") m.role = "user";
  }
}

// The order of the steps decides the result. The label is cut before the quotes, so `Query: "rust
// async"` gives `rust async`, while `"query: rust"` loses its quotes and keeps the label.
std::expected<std::string, std::string> clean_generated_search_query(
    const providers::ChatResponse& reply) {
  std::string_view text = trim(reply.content);
  // For "```text\nrust async\n```" the seven bytes of "```text" go first, as cutting the bare
  // fence would leave the word "text" behind as the first line. The closing fence follows, and the
  // trim takes the line breaks left beside them.
  if (text.starts_with(kFence)) {
    while (text.starts_with("```text")) text.remove_prefix(7);
    while (text.starts_with(kFence)) text.remove_prefix(kFence.size());
    while (text.ends_with(kFence)) text.remove_suffix(kFence.size());
    text = trim(text);
  }
  std::string_view line;
  // The text is already trimmed, so its first line is blank only when all of it is. Then the loop
  // runs once with pos 0, finds an empty candidate, moves pos to 1 and leaves line empty.
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const auto candidate = trim(text.substr(pos, end - pos));
    if (!candidate.empty()) {
      line = candidate;
      break;
    }
    pos = end + 1;
  }
  static constexpr std::array<std::string_view, 6> kPrefixes = {
      "搜索查询：", "搜索查询:", "查询：", "查询:", "search query:", "query:"};
  // Lowercasing ASCII alone keeps each byte offset, so the length of a prefix found in lower can
  // be cut from line. A full Unicode lowercase may change byte lengths and shift that cut.
  const std::string lower = base::unicode::ascii_lowercase(line);
  for (std::string_view prefix : kPrefixes) {
    if (std::string_view(lower).starts_with(prefix)) {
      line = trim(line.substr(prefix.size()));
      break;
    }
  }
  static constexpr std::array<std::string_view, 7> kQuotes = {"\"",     "'",      "`",     "\u201C",
                                                              "\u201D", "\u300C", "\u300D"};
  // One pass is not enough for nested quotes: in `'"rust"'` the double quotes are tested before
  // the single ones are gone, so they fall in the second pass. The two ends are tested separately,
  // so a quote without a partner goes too, and a line of nothing but quotes ends up empty.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::string_view q : kQuotes) {
      if (line.starts_with(q)) line.remove_prefix(q.size()), changed = true;
      if (line.ends_with(q)) line.remove_suffix(q.size()), changed = true;
    }
  }
  line = trim(line);
  // content_chars counts the raw reply, not the cleaned line: an answer of just `""` is reported
  // here with content_chars=2.
  if (line.empty()) {
    return std::unexpected(
        fmt::format("empty content ({}, content_chars={}, completion_tokens={}, total_tokens={})",
                    has_thinking(reply) ? "thinking present" : "thinking absent",
                    base::unicode::count_code_points(reply.content), reply.usage.completion_tokens,
                    reply.usage.total_tokens));
  }
  if (core::find_data_image_uri(line)) {
    return std::unexpected("generated search query contains inline image data");
  }
  // Cutting by code points keeps a character of several bytes whole.
  return std::string(base::unicode::first_code_points(line, kMaxChars));
}

namespace {

CommandResult generate_search_query(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto registry = TRY(ctx.state<providers::ProviderRegistry>("registry"));
  const std::string id = TRY(ctx.string("conversationId"));
  const std::string content = TRY(ctx.string("content"));

  auto conn = TRY(state->db.acquire());
  const core::Conversation conversation = TRY(core::get_conversation(*conn, id));
  const core::ProviderConfig provider = TRY(core::get_provider(*conn, conversation.provider_id));
  const core::ProviderKey key = TRY(core::get_active_provider_key(state->db, provider.id));
  std::string secret = TRY(core::decrypt_secret(key.key_encrypted, state->master_key));
  // Settings that cannot be loaded do not stop the command; the defaults take their place.
  const core::AppSettings settings =
      core::load_settings(state->db).value_or(core::AppSettings::defaults());
  bool no_system_role = false;
  std::optional<bool> use_max_completion_tokens;
  // A failed model lookup is no error either: both override values then keep what they were given
  // above.
  if (auto model = core::get_provider_model(state->db, provider.id, conversation.model_id);
      model && model->param_overrides) {
    no_system_role = model->param_overrides->no_system_role.value_or(false);
    use_max_completion_tokens = model->param_overrides->use_max_completion_tokens;
  }
  auto messages = TRY(core::list_active_messages(*conn, id));
  std::size_t start = 0;
  // i is one past the message looked at, so it is also the index of the first message after a
  // marker. With a marker at index 3 the loop stops at i = 4 and start is 4. A marker in last
  // place gives an empty history, and no marker leaves start at 0.
  for (std::size_t i = messages.size(); i > 0; --i) {
    if (core::is_context_marker(messages[i - 1])) {
      start = i;
      break;
    }
  }
  std::vector<core::ChatMessage> history;
  for (std::size_t i = start; i < messages.size(); ++i) {
    const core::Message& m = messages[i];
    // Filtering here, before build_search_query_messages takes the last six, means that skipped
    // messages use up none of the six places.
    if (m.role != core::MessageRole::user && m.role != core::MessageRole::assistant) continue;
    if (m.status == core::kMessageStatusError || m.status == core::kMessageStatusPartial) continue;
    history.push_back(
        core::text_message(std::string(core::message_role_text(m.role)),
                           core::clean_content_for_context(m.content, m.role, false)));
  }
  const std::string latest = core::strip_search_block(content);

  // Must come before the next statement, which moves secret away. The other way round, the texts
  // to redact would be taken from a moved-from string.
  const auto secrets = providers::call_secret_texts(provider, secret);
  const auto ctx_call =
      providers::build_provider_request_context(provider, std::move(secret), key.id, settings);
  const std::string type_key(provider.provider_type.as_str());
  const providers::ProviderAdapter* adapter = registry->get(type_key);
  if (adapter == nullptr) {
    return std::unexpected(
        CommandError(fmt::format("Adapter not found for provider type: {}", type_key)));
  }

  std::string reasons[2];
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool retry = attempt == 1;
    // Built anew for each attempt, because the vector is moved into the request and the retry uses
    // another prompt and closing instruction.
    auto request_messages = build_search_query_messages(history, latest, retry);
    apply_no_system_role(request_messages, no_system_role);
    // Has to be counted before the call below, which moves request_messages away.
    const std::size_t prompt_chars = count_prompt_chars(request_messages);
    auto reply = adapter->chat(
        ctx_call,
        search_query_request(conversation.model_id, std::move(request_messages),
                             retry ? kRetryMaxTokens : kFirstMaxTokens, use_max_completion_tokens));
    if (!reply) {
      return std::unexpected(CommandError(core::redacted_core_error(reply.error(), secrets)));
    }
    const std::string_view label = retry ? "retry" : "initial";
    base::log::info(kSearchQueryLogTarget,
                    "[search-query-gen] attempt={} provider={} model={} prompt_chars={} "
                    "content_chars={} thinking_present={} completion_tokens={} total_tokens={}",
                    label, provider.id, conversation.model_id, prompt_chars,
                    base::unicode::count_code_points(reply->content), has_thinking(*reply),
                    reply->usage.completion_tokens, reply->usage.total_tokens);
    auto query = clean_generated_search_query(*reply);
    if (query) return Json(*query);
    // Redacted before it is kept, since the same text goes to the log and into the final error.
    reasons[attempt] = core::redacted_error_detail(query.error(), secrets);
    if (!retry) {
      base::log::warn(kSearchQueryLogTarget,
                      "[search-query-gen] attempt=initial empty provider={} model={} reason={}",
                      provider.id, conversation.model_id, reasons[attempt]);
    }
  }
  return std::unexpected(CommandError(fmt::format(
      "AI returned empty search query after retry: initial {}; retry {}", reasons[0], reasons[1])));
}

}  // namespace

std::vector<CommandSpec> search_query_commands() {
  return {task_command("generate_search_query", generate_search_query)};
}

}  // namespace tarsk::app
