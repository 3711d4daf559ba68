/*
 * Estimates a history's size, shortens its long tool results in place when a model's budget is
 * exceeded, and builds the list to send. The cutting changes the caller's history, while the
 * request list is a merged copy that leaves it alone.
 */
#include "cadrel-kit/utils/compaction.hpp"

#include <string>

#include "base/unicode.hpp"

namespace cadrel {

std::uint64_t compaction_token_budget(std::string_view model) {
  auto has = [&](std::string_view word) { return model.find(word) != std::string_view::npos; };
  // Must come before the plain "opus" test, which would match as well. "sonnet-1m" gets 187000, as
  // "1m" counts only together with "opus".
  if (has("opus") && has("1m")) return 987000;
  if (has("opus") || has("sonnet") || has("haiku")) return 187000;
  if (model.starts_with("gpt-4o") || model.starts_with("deepseek")) return 115000;
  return 187000;
}

std::uint64_t estimate_history_tokens(const std::vector<ApiMessage>& history) {
  std::uint64_t total = 0;
  for (const auto& message : history) {
    auto json = messages_to_api_json(message.content);
    // ceil(L * 0.25) is ceil(L / 4) for whole byte counts.
    if (json) total += (json->size() + 3) / 4;
    total += 4;
  }
  return total;
}

bool truncate_tool_results(std::vector<ApiMessage>& history) {
  bool cut = false;
  for (auto& message : history) {
    for (auto& block : message.content) {
      auto* result = std::get_if<ToolResultBlock>(&block);
      if (result == nullptr) continue;
      for (auto& item : result->content) {
        auto* text = std::get_if<ToolResultText>(&item);
        if (text == nullptr || text->text.size() <= kToolResultTextLimit) continue;
        // Only the length is taken, as the text itself is changed next. The marker comes on top of
        // the limit, so a cut text has up to 50000 + 15 bytes.
        const std::size_t keep =
            tarsk::base::unicode::cut_utf8(text->text, kToolResultTextLimit).size();
        text->text.resize(keep);
        text->text.append(kTruncatedMarker);
        cut = true;
      }
    }
  }
  return cut;
}

bool compact_history_if_needed(std::vector<ApiMessage>& history, std::string_view model) {
  if (estimate_history_tokens(history) <= compaction_token_budget(model)) return false;
  // False from here means that the history is over budget but holds no text long enough to cut.
  return truncate_tool_results(history);
}

std::vector<ApiMessage> build_request_messages(const std::vector<ApiMessage>& history) {
  std::vector<ApiMessage> out;
  for (const auto& message : history) {
    if (!out.empty() && out.back().role == message.role) {
      auto& blocks = out.back().content;
      blocks.insert(blocks.end(), message.content.begin(), message.content.end());
    } else {
      out.push_back(message);
    }
  }
  // Comes after the merge: the front is then known not to be a user message, so the added one has
  // no neighbour of its own role.
  if (!out.empty() && out.front().role != ApiRole::User) {
    out.insert(out.begin(), text_message(ApiRole::User, std::string(kContinuingConversation)));
  }
  return out;
}

}  // namespace cadrel
