/*
 * Loads a conversation's rows and, for per-model histories, settles which answer to each user
 * message the target model sees. The query fetches inactive versions and hidden steps too, since
 * the choice needs them as candidates; the selection then runs in passes over one vector without
 * touching the store. Those passes share indices into the vector, so nothing may be removed or
 * moved before the last one. Their order matters as well: steps are judged against chosen
 * versions, and tool results against surviving steps. Row order is kept throughout.
 */
#include "core/repo/conversation/history.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "base/json/parse.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/entity/message_conversion.hpp"
#include "core/repo/conversation/message_order.hpp"
#include "core/repo/conversation/message_repo.hpp"

namespace tarsk::core {
namespace {

using Row = MessageRow;

constexpr std::string_view kMcpBlockMarker = ":::mcp ";

// Step rows carry version_index -1 and fail this test. An assistant row without a parent fails
// too, so it joins no group and keeps its stored is_active. Grouping relies on this check when it
// dereferences parent_message_id.
bool is_version(const Message& m) {
  return m.role == MessageRole::assistant && m.version_index >= 0 && m.parent_message_id;
}

// A message lacking either id matches no target, so only the last selection rule can choose it.
bool is_target(const Message& m, std::string_view provider, std::string_view model) {
  return m.provider_id && m.model_id && *m.provider_id == provider && *m.model_id == model;
}

// The ids of the tool blocks in a reply's content: each ":::mcp " opens a
// block whose header (up to the line end, trimmed) is a JSON object; its
// string member "id" is the block's id.
std::set<std::string> mcp_header_ids(std::string_view content) {
  std::set<std::string> ids;
  std::size_t pos = 0;
  while (true) {
    const std::size_t marker = content.find(kMcpBlockMarker, pos);
    if (marker == std::string_view::npos) break;
    const std::size_t start = marker + kMcpBlockMarker.size();
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    const auto header = base::unicode::trim_white_space(content.substr(start, end - start));
    if (auto parsed = base::json::parse(header); parsed && parsed->is_object()) {
      auto id = parsed->find("id");
      if (id != parsed->end() && id->is_string()) ids.insert(id->get<std::string>());
    }
    // Going on from the line end means a second marker inside the same header line, for example
    // within a JSON string, does not open another block.
    pos = end;
  }
  return ids;
}

// Whether a tool-call step belongs to a reply whose tool blocks have the ids S.
bool step_matches_blocks(const std::string& tool_calls_json,
                         const std::set<std::string>& block_ids) {
  auto parsed = base::json::parse(tool_calls_json);
  // An empty array has to be refused here, because the subset check below would accept it without
  // one matching block.
  if (!parsed || !parsed->is_array() || parsed->empty()) return false;
  std::set<std::string> call_ids;
  for (const auto& call : *parsed) {
    if (!call.is_object()) return false;
    auto id = call.find("id");
    if (id == call.end() || !id->is_string()) return false;
    call_ids.insert(id->get<std::string>());
  }
  // The set drops repeated ids, so calls "a", "a" give 1 id against 2 entries and the step is
  // refused. More ids than blocks cannot all match, which settles the question before the lookup.
  if (call_ids.size() != parsed->size() || call_ids.size() > block_ids.size()) return false;
  for (const auto& id : call_ids) {
    if (!block_ids.contains(id)) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<Message>> list_history_messages(base::sqlite::Connection& conn,
                                                   std::string_view conversation_id,
                                                   MultiModelContinuationMode mode,
                                                   std::string_view target_provider_id,
                                                   std::string_view target_model_id) {
  if (mode == MultiModelContinuationMode::selected) {
    return list_context_messages(conn, conversation_id);
  }
  const std::string role = entity::col(&Row::role);
  const std::string version = entity::col(&Row::version_index);
  // is_active filters user and system rows only. The ordering is applied here, and the selection
  // afterwards never sorts again.
  auto rows =
      TRY(entity::find<Row>()
              .where(entity::col(&Row::conversation_id) + " = ?", std::string(conversation_id))
              .where("((" + entity::col(&Row::is_active) + " = 1 AND " + role +
                     " IN ('user', 'system')) OR (" + role + " = 'assistant' AND " + version +
                     " >= 0) OR (" + version + " = -1 AND " + role + " IN ('assistant', 'tool')))")
              .order_by(message_order_terms())
              .all(conn));
  auto messages = TRY(messages_from_models(std::move(rows)));
  return select_model_history(std::move(messages), target_provider_id, target_model_id);
}

std::vector<Message> select_model_history(std::vector<Message> messages,
                                          std::string_view target_provider_id,
                                          std::string_view target_model_id) {
  // 1. Versions grouped by the user message they answer.
  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (is_version(messages[i])) groups[*messages[i].parent_message_id].push_back(i);
  }

  // 2. At most one chosen version per group.
  using Rule = bool (*)(const Message&, std::string_view, std::string_view);
  // Rule order outweighs recency. With target versions 0 (complete, inactive), 1 (error, active)
  // and 2 (partial, inactive), the first rule finds nothing because the active one failed, and the
  // second picks 0 although 2 is newer.
  static constexpr Rule kRules[] = {
      [](const Message& m, std::string_view p, std::string_view mo) {
        return is_target(m, p, mo) && m.status != kMessageStatusError && m.is_active;
      },
      [](const Message& m, std::string_view p, std::string_view mo) {
        return is_target(m, p, mo) && m.status == kMessageStatusComplete;
      },
      [](const Message& m, std::string_view p, std::string_view mo) {
        return is_target(m, p, mo) && m.status == kMessageStatusPartial;
      },
      [](const Message& m, std::string_view, std::string_view) {
        return m.is_active && m.status != kMessageStatusError;
      },
  };
  std::set<std::size_t> chosen;
  for (const auto& [parent, members] : groups) {
    for (Rule rule : kRules) {
      std::optional<std::size_t> best;
      for (std::size_t index : members) {
        const Message& m = messages[index];
        if (!rule(m, target_provider_id, target_model_id)) continue;
        if (!best || std::tie(messages[*best].version_index, messages[*best].created_at,
                              messages[*best].id) < std::tie(m.version_index, m.created_at, m.id)) {
          best = index;
        }
      }
      // When no rule finds a candidate the group adds nothing to the set, so the last pass makes
      // all its versions inactive and none of their steps survive.
      if (best) {
        chosen.insert(*best);
        break;
      }
    }
  }

  // 3. The tool-call steps that belong to a chosen version.
  std::set<std::string> surviving_steps;
  for (std::size_t index : chosen) {
    const Message& version = messages[index];
    // Two empty optionals compare equal, so without this check a version with no provider or model
    // would claim steps that have none either.
    if (!version.provider_id || !version.model_id) continue;
    const auto block_ids = mcp_header_ids(version.content);
    if (block_ids.empty()) continue;
    for (const Message& step : messages) {
      if (step.role != MessageRole::assistant || step.version_index != -1 ||
          !step.tool_calls_json || step.parent_message_id != version.parent_message_id ||
          step.provider_id != version.provider_id || step.model_id != version.model_id) {
        continue;
      }
      if (step_matches_blocks(*step.tool_calls_json, block_ids)) surviving_steps.insert(step.id);
    }
  }

  // 4. Activity of the versions; steps and results that do not belong go.
  std::vector<Message> result;
  result.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    Message& m = messages[i];
    // Activity is rewritten for versions only; other rows keep their stored flag. The index still
    // refers to the input position because results go to a separate vector.
    if (is_version(m)) m.is_active = chosen.contains(i);
    if (m.version_index == -1) {
      if (m.role == MessageRole::assistant && !surviving_steps.contains(m.id)) continue;
      // The parent of a tool row is the step that made the call, not the user message, hence the
      // lookup among step ids. A tool row without a parent is dropped.
      if (m.role == MessageRole::tool &&
          (!m.parent_message_id || !surviving_steps.contains(*m.parent_message_id))) {
        continue;
      }
    }
    result.push_back(std::move(m));
  }
  return result;
}

}  // namespace tarsk::core
