/*
 * Converts stored messages into the chat messages of a model request and computes the index where
 * that history begins and the message where a compression ends. A turn loads its summary, derives
 * the start index from it and the markers, and passes that index to the build, which first indexes
 * tool steps, results and block ids and then emits messages in list order. Positions are indices
 * into the caller's list and until limits are exclusive, so they hold only while that list is
 * unchanged. Apart from the summary lookup and the reading of attachments, the work depends on the
 * arguments alone.
 */
#include "core/repo/conversation/history_builder.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <map>
#include <set>
#include <utility>

#include "base/base64.hpp"
#include "base/json/parse.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/stored_file_paths.hpp"
#include "core/types/content_cleaning.hpp"

namespace tarsk::core {
namespace {

constexpr std::string_view kMcpFence = ":::mcp ";

// The limit is exclusive: the until message itself is not part of the range. An id that is not in
// the list acts like no id at all.
std::size_t until_limit(std::span<const Message> messages,
                        const std::optional<std::string>& until_id) {
  if (until_id) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].id == *until_id) return i;
    }
  }
  return messages.size();
}

bool is_blank(std::string_view text) { return base::unicode::trim_white_space(text).empty(); }

// The calls of a tool_calls_json text; nothing when it is not an array of
// calls with string ids, names and arguments.
std::optional<std::vector<ToolCall>> read_tool_calls(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<ToolCall> calls;
  // One malformed call discards the whole list, so a step is never rebuilt with some of its calls
  // missing. An empty array is valid and gives an empty list.
  for (const auto& item : *parsed) {
    if (!item.is_object()) return std::nullopt;
    const auto id = item.find("id");
    const auto function = item.find("function");
    if (id == item.end() || !id->is_string() || function == item.end() || !function->is_object()) {
      return std::nullopt;
    }
    const auto name = function->find("name");
    const auto arguments = function->find("arguments");
    if (name == function->end() || !name->is_string() || arguments == function->end() ||
        !arguments->is_string()) {
      return std::nullopt;
    }
    ToolCall call;
    call.id = id->get<std::string>();
    const auto type = item.find("type");
    call.type = type != item.end() && type->is_string() ? type->get<std::string>() : "function";
    call.function.name = name->get<std::string>();
    call.function.arguments = arguments->get<std::string>();
    calls.push_back(std::move(call));
  }
  return calls;
}

// The ids in the ":::mcp " headers of a reply, wherever the fence stands.
std::set<std::string> mcp_ids(std::string_view content) {
  std::set<std::string> ids;
  std::size_t pos = 0;
  while (true) {
    const std::size_t fence = content.find(kMcpFence, pos);
    if (fence == std::string_view::npos) break;
    const std::size_t start = fence + kMcpFence.size();
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    auto header =
        base::json::parse(base::unicode::trim_white_space(content.substr(start, end - start)));
    if (header && header->is_object()) {
      const auto id = header->find("id");
      // Blank ids are left out, but an accepted id is stored untrimmed and must equal the call id
      // exactly.
      if (id != header->end() && id->is_string() && !is_blank(id->get_ref<const std::string&>())) {
        ids.insert(id->get<std::string>());
      }
    }
    // The search resumes right after the fence, not at the line end, so a fence later on the same
    // line is tried too. In ":::mcp :::mcp {"id":"a"}" the first header fails to parse and the
    // second yields "a".
    pos = start;
  }
  return ids;
}

// Steps and their results must be inactive rows. An active row with version_index -1 is not
// collected as part of a step.
bool is_step_record(const Message& m, MessageRole role) {
  return m.role == role && !m.is_active && m.version_index == -1 && m.parent_message_id;
}

}  // namespace

std::expected<std::optional<ConversationSummaryRow>, std::string> load_turn_summary(
    base::sqlite::Connection& conn, std::string_view conversation_id,
    MultiModelContinuationMode mode) {
  // A summary belongs to the conversation as a whole, while here each model may see different
  // versions, so the turn goes on without one and no error can arise.
  if (mode == MultiModelContinuationMode::per_model) return std::nullopt;
  auto summary = get_conversation_summary(conn, conversation_id);
  if (!summary) {
    return std::unexpected(
        fmt::format("Failed to load context summary: {}", summary.error().display()));
  }
  return std::move(*summary);
}

std::size_t history_start_after_clear(std::span<const Message> messages,
                                      const std::optional<std::string>& until_id) {
  // The counter stays one above the index examined, which keeps the unsigned value from wrapping
  // and makes it the result itself: a marker at index 4 is found with i = 5, and the history
  // starts at 5.
  for (std::size_t i = until_limit(messages, until_id); i > 0; --i) {
    if (is_context_clear_marker(messages[i - 1])) return i;
  }
  return 0;
}

HistoryStart find_summary_history_start(std::span<const Message> messages,
                                        const std::optional<ConversationSummaryRow>& summary,
                                        const std::optional<std::string>& until_id) {
  if (!summary) return {history_start_after_clear(messages, until_id), false};
  const std::size_t limit = until_limit(messages, until_id);
  if (summary->compressed_until_message_id) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].id != *summary->compressed_until_message_id) continue;
      // A boundary at or after the until message means the summary already covers the message
      // being answered again, so it is ignored and only clear markers count.
      if (i >= limit) return {history_start_after_clear(messages, until_id), false};
      // Only messages after the boundary and before the limit are examined. With the boundary at
      // 3, the limit at 10 and a clear marker at 6, the result is {7, false}; without that marker
      // it is {4, true}.
      for (std::size_t k = limit; k > i + 1; --k) {
        if (is_context_clear_marker(messages[k - 1])) return {k, false};
      }
      return {i + 1, true};
    }
  }
  // Reached when the summary names no boundary or its message is not in the list. The compression
  // test runs first, so any other context marker met on the way back ends the scan without the
  // summary.
  for (std::size_t k = limit; k > 0; --k) {
    const Message& m = messages[k - 1];
    if (is_compression_marker(m)) return {k, true};
    if (is_context_marker(m)) return {k, false};
  }
  // With no marker to go by, the summary is applied only if no until id was given; an id that is
  // not in the list still counts as given.
  return {0, !until_id.has_value()};
}

HistoryStart select_history_start(std::span<const Message> messages, ContextStrategy strategy,
                                  const std::optional<ConversationSummaryRow>& summary,
                                  const std::optional<std::string>& until_id) {
  if (strategy == ContextStrategy::smart_summary) {
    return find_summary_history_start(messages, summary, until_id);
  }
  return {history_start_after_clear(messages, until_id), false};
}

Result<ChatMessage> stored_message_to_chat_message(const std::filesystem::path& documents_root,
                                                   const Message& message,
                                                   const DocumentOptions& documents,
                                                   bool keep_search_results) {
  ChatMessage chat;
  chat.role = std::string(message_role_text(message.role));
  if (message.tool_calls_json) chat.tool_calls = read_tool_calls(*message.tool_calls_json);
  // Cleaning is applied to the message's own content before the documents are added, so attachment
  // text does not pass through it.
  std::string text = extract_document_attachment_text(
      documents_root, clean_content_for_context(message.content, message.role, keep_search_results),
      message.attachments, documents);

  std::vector<ContentPart> images;
  for (const Attachment& attachment : message.attachments) {
    // The stored type is tested as it is, without the extension mapping used for documents, so an
    // "application/octet-stream" attachment named "a.png" is not sent as an image.
    if (!attachment.file_type.starts_with("image/")) continue;
    std::string data;
    // A file path takes precedence over inline data. Inline data goes into the URL unchanged and
    // so has to be base64 already, while file bytes are encoded here. Only an attachment with
    // neither fails the message; an unreadable file just drops that image.
    if (attachment.file_path.empty()) {
      if (!attachment.data) {
        return std::unexpected(CoreError::validation(fmt::format(
            "Attachment {} is missing both file_path and inline data", attachment.file_name)));
      }
      data = *attachment.data;
    } else {
      auto bytes = read_stored_file_bytes(documents_root, attachment.file_path);
      if (!bytes) continue;
      data = base::base64_encode(*bytes);
    }
    images.push_back(
        ContentPart{"image_url", std::nullopt,
                    ImageUrl{fmt::format("data:{};base64,{}", attachment.file_type, data)}});
  }
  if (images.empty()) {
    chat.content = std::move(text);
  } else {
    std::vector<ContentPart> parts;
    if (!text.empty()) parts.push_back(ContentPart{"text", std::move(text), std::nullopt});
    for (auto& image : images) parts.push_back(std::move(image));
    chat.content = std::move(parts);
  }
  // Reasoning is taken from the raw content, not from the cleaned text built above.
  if (message.role == MessageRole::assistant)
    chat.reasoning_content = extract_think_text(message.content);
  chat.tool_call_id = message.tool_call_id;
  return chat;
}

Result<HistoryMessages> build_history_messages(const std::filesystem::path& documents_root,
                                               std::span<const Message> messages, std::size_t start,
                                               std::size_t end, const DocumentOptions& documents,
                                               const std::optional<std::string>& keep_search_id,
                                               const std::optional<std::string>& stop_id) {
  // The end is clamped before the start, so start <= end <= size holds for both loops, and an
  // inverted or out-of-range request gives an empty history.
  end = std::min(end, messages.size());
  start = std::min(start, end);

  std::map<std::string, std::set<std::string>> mcp_ids_by_user;
  std::map<std::string, std::vector<std::size_t>> steps_by_user;
  std::map<std::string, std::vector<std::size_t>> results_by_step;
  // The lookups are filled before anything is emitted because answers, steps and results are
  // reached through parent ids and may stand after their user message. Rows outside [start, end)
  // are not seen, so a step whose results lie beyond the end is left out.
  for (std::size_t i = start; i < end; ++i) {
    const Message& m = messages[i];
    if (m.role == MessageRole::assistant && m.is_active && m.parent_message_id) {
      auto ids = mcp_ids(m.content);
      // Several active answers to one user message pool their block ids.
      if (!ids.empty()) mcp_ids_by_user[*m.parent_message_id].merge(ids);
    }
    if (is_step_record(m, MessageRole::assistant)) steps_by_user[*m.parent_message_id].push_back(i);
    if (is_step_record(m, MessageRole::tool)) results_by_step[*m.parent_message_id].push_back(i);
  }

  HistoryMessages out;
  for (std::size_t i = start; i < end; ++i) {
    const Message& m = messages[i];
    if (is_context_marker(m) || m.status == kMessageStatusError || !m.is_active ||
        m.role == MessageRole::tool) {
      continue;
    }
    auto chat = TRY(stored_message_to_chat_message(documents_root, m, documents,
                                                   keep_search_id && *keep_search_id == m.id));
    // Calls reach the model only through the rebuilt steps below, where each is paired with its
    // result. The head of such a step does not pass through here and keeps the reasoning found in
    // its content.
    if (m.role == MessageRole::assistant) {
      chat.reasoning_content.reset();
      chat.tool_calls.reset();
    }
    out.messages.push_back(std::move(chat));
    out.positions.push_back(i);
    // The check stands after the push and before the steps, so the stop message itself is sent.
    if (stop_id && *stop_id == m.id) break;
    if (m.role != MessageRole::user) continue;
    const auto steps = steps_by_user.find(m.id);
    if (steps == steps_by_user.end()) continue;
    const auto allowed = mcp_ids_by_user.find(m.id);
    for (const std::size_t step_index : steps->second) {
      const Message& step = messages[step_index];
      if (!step.tool_calls_json) continue;
      auto calls = read_tool_calls(*step.tool_calls_json);
      if (!calls) continue;
      bool usable = true;
      std::set<std::string> seen;
      // One bad call rejects the whole step: a blank id, name or arguments, a repeated id, or an
      // id missing from the answer's blocks. When no active answer in the range has a block id
      // there is no entry to compare with, and the id check is skipped.
      for (const ToolCall& call : *calls) {
        usable = usable && !is_blank(call.id) && !is_blank(call.function.name) &&
                 !is_blank(call.function.arguments) && seen.insert(call.id).second &&
                 (allowed == mcp_ids_by_user.end() || allowed->second.contains(call.id));
      }
      if (!usable) continue;
      std::map<std::string, std::size_t> result_by_call;
      if (const auto results = results_by_step.find(step.id); results != results_by_step.end()) {
        for (const std::size_t r : results->second) {
          // If a call has several results, the one latest in the list wins.
          if (messages[r].tool_call_id) result_by_call[*messages[r].tool_call_id] = r;
        }
      }
      if (result_by_call.empty()) continue;
      // Every call needs a result, since chat APIs commonly reject a tool call left unanswered.
      // Results for ids the step does not name are ignored.
      for (const ToolCall& call : *calls) usable = usable && result_by_call.contains(call.id);
      if (!usable) continue;

      std::vector<ChatMessage> group;
      auto head = TRY(stored_message_to_chat_message(documents_root, step, documents, false));
      head.tool_calls = *calls;
      group.push_back(std::move(head));
      // Results follow the order of the calls, not of the rows: calls a, b with results stored as
      // b, a are sent as a, b.
      for (const ToolCall& call : *calls) {
        group.push_back(TRY(stored_message_to_chat_message(
            documents_root, messages[result_by_call.at(call.id)], documents, false)));
      }
      for (auto& g : group) {
        out.messages.push_back(std::move(g));
        // A user message at index 4 with one step of one call yields the positions 4, 4, 4, so a
        // caller cutting by position can keep the step together with its question.
        out.positions.push_back(i);
      }
    }
  }
  return out;
}

bool is_countable_message(const Message& message) {
  return message.is_active && message.status != kMessageStatusError &&
         !is_context_marker(message) && message.role != MessageRole::tool;
}

std::optional<std::string> find_compression_boundary(std::span<const Message> messages,
                                                     std::size_t start, std::uint32_t keep,
                                                     const std::optional<std::string>& until_id) {
  std::optional<std::size_t> until_index;
  if (until_id) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].id == *until_id) {
        until_index = i;
        break;
      }
    }
  }
  // A start equal to the size passes this check, finds nothing countable and ends in the same
  // empty result further down.
  if (start > messages.size()) return std::nullopt;
  std::vector<std::size_t> countable;
  for (std::size_t i = start; i < messages.size(); ++i) {
    if (is_countable_message(messages[i])) countable.push_back(i);
  }
  // This is a count of leading countable messages, not an index. The comparison avoids unsigned
  // wrap-around when fewer than `keep` exist: 10 countable with keep 4 gives 6, 3 with keep 4
  // gives 0.
  std::size_t compressible = countable.size() > keep ? countable.size() - keep : 0;
  if (until_index) {
    for (std::size_t k = 0; k < countable.size(); ++k) {
      // The first countable message at or after the until message caps the count. If that is the
      // sixth one (k = 5), a count of 6 becomes 5; an until message at or before the start gives
      // 0.
      if (countable[k] >= *until_index) {
        compressible = std::min(compressible, k);
        break;
      }
    }
  }
  if (compressible == 0) return std::nullopt;
  std::size_t candidate = compressible - 1;
  const Message& last = messages[countable[candidate]];
  // Prevents a question from being summarised while its answer stays. For countable messages U0,
  // A0, U1, A1 with keep 1 the candidate is U1; A1 answers it, so the boundary moves back to A0.
  // The search stops at the next user message.
  if (last.role == MessageRole::user) {
    for (std::size_t k = candidate + 1; k < countable.size(); ++k) {
      const Message& next = messages[countable[k]];
      if (next.role == MessageRole::user) break;
      if (next.role == MessageRole::assistant && next.parent_message_id == last.id) {
        // The question is the only message left to summarise, so stepping back would leave
        // nothing.
        if (candidate == 0) return std::nullopt;
        --candidate;
        break;
      }
    }
  }
  return messages[countable[candidate]].id;
}

}  // namespace tarsk::core
