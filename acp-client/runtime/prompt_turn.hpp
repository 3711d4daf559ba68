#pragma once

// One prompt of a logical session sent to its agent (`run_prompt_turn`), the
// prompt's content rules and the result of a turn.
//
// A turn, run by the binding's session worker while it holds the session's
// turn lock and the process's prompt lock:
//   1. the agent metadata copied (the slot released at once);
//   2-8. under the session's state lock: the agent session opened, loaded or
//      resumed; the Grok permission value remembered; the snapshot; the
//      auto-approve flag cleared when the agent has permission controls of
//      its own; the session-state event; the agent session id;
//   9. the prompt blocks checked against the agent's image capability;
//   10-14. under the dispatch lock: prompt state 1 -> 2 (a stored cancel
//      ends the turn here, nothing sent), the Grok permission update, the
//      status "tarsk:sending-prompt", `session/prompt` sent; both writes can
//      be abandoned by a cancel (`DispatchWrites`), so that a prompt the
//      agent does not read never keeps the dispatch lock;
//   15-17. the answer awaited with no lock and no deadline; a cancel stored
//      meanwhile (or one that abandoned the writes) makes the turn
//      "cancelled" whatever the agent answered;
//   18-25. an agent that no longer knows the session gets one new session
//      ("tarsk:session-expired", a second session-state event) and the same
//      blocks once more.
// Prompt state: 0 idle, 1 scheduled, 2 dispatched, 3 cancel requested; the
// turn only ever writes 1 -> 2. Never two of the metadata slot, the session
// state lock and the dispatch lock are held at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "acp-client/jsonrpc/connection.hpp"
#include "acp-client/runtime/notification_router.hpp"
#include "acp-client/runtime/process_slots.hpp"
#include "acp-client/runtime/runtime_event.hpp"
#include "acp-client/runtime/session_metadata.hpp"
#include "acp-client/runtime/session_route.hpp"
#include "acp-client/schema/content_block.hpp"
#include "base/json/value.hpp"
#include "base/sync/oneshot.hpp"
#include "base/sync/wait_lock.hpp"

namespace tarsk::acp {

// The result of a finished turn.
struct TurnOutcome {
  std::string acp_session_id;
  // "EndTurn", "MaxTokens", "MaxTurnRequests", "Refusal", "Cancelled" (the
  // agent's answer), or "cancelled" (the user cancelled the turn).
  std::string stop_reason;
  SessionStateSnapshot session_state;
};
using TurnResult = std::expected<TurnOutcome, std::string>;

// One queued prompt of a logical session.
struct PromptTurnRequest {
  std::vector<schema::ContentBlock> prompt;
  std::optional<std::string> saved_session_id;
  EventSender events;
  std::uint64_t turn_number = 0;
  base::sync::OneShotSender<TurnResult> reply;
};

// The first refused block decides: "ACP prompt must contain text or an
// attachment" (none), "Tarsk ACP audio prompts are not supported", "Tarsk
// ACP embedded resource prompts are not supported", "ACP agent does not
// advertise image prompt capability".
std::expected<void, std::string> check_prompt_blocks(
    const std::vector<schema::ContentBlock>& blocks, bool image_capable);
// The params of session/prompt: exactly "sessionId" and "prompt".
base::json::Json session_prompt_params(std::string_view session_id,
                                       const std::vector<schema::ContentBlock>& blocks);
TurnOutcome cancelled_turn_outcome(std::string session_id, SessionStateSnapshot snapshot);
// "end_turn" -> "EndTurn", …; none for a value outside the protocol.
std::optional<std::string> stop_reason_name(std::string_view wire);

// A mode id that names a permission policy: after its last '#', '/' or ':',
// lower-cased, without spaces, hyphens and underscores, one of "auto",
// "yolo", "dontask", "autoedit", "readonly", "fullaccess", "acceptedits",
// "unrestricted", "bypasspermissions".
bool is_permission_like_mode(std::string_view mode_id);
// The params of "_x.ai/yolo_mode_changed" for a value of the option
// "tarsk_grok_permission", or "unsupported Grok permission mode `{value}`".
std::expected<base::json::Json, std::string> grok_permission_update(std::string_view value);

// The writes of a turn's dispatch (the Grok permission update, the prompt)
// while they are under way, for the cancel to abandon: a prompt larger than
// the pipe to an agent that does not read it would otherwise hold the
// dispatch lock, which the cancel takes, until the write's stall limit.
class DispatchWrites {
 public:
  // The writes of turn `turn` begin: the stop token they wait with.
  std::stop_token begin(std::uint64_t turn);
  // They are over, however they ended.
  void end();
  // Stops the writes under way (only those of `only_turn` when given):
  // true when there were some.
  bool abandon(std::optional<std::uint64_t> only_turn = std::nullopt);
  // Whether `abandon` stopped the writes of `turn`.
  bool abandoned(std::uint64_t turn) const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::stop_source> under_way_;
  std::uint64_t turn_ = 0;
  std::uint64_t abandoned_turn_ = 0;  // 0: none (turns count from 1)
};

// What a turn borrows from its binding and process.
struct PromptTurnContext {
  jsonrpc::ConnectionContext connection;
  const MetadataSlot* metadata = nullptr;
  const SessionRoute* route = nullptr;  // session state, prompt state, auto-approve flag
  base::sync::WaitLock* dispatch_lock = nullptr;
  DispatchWrites* dispatch_writes = nullptr;
  std::chrono::nanoseconds control_timeout{0};
  std::filesystem::path cwd;
  NotificationRouter* routes = nullptr;
  base::sync::WaitLock* open_lock = nullptr;
};

TurnResult run_prompt_turn(const PromptTurnContext& context, const PromptTurnRequest& request);

}  // namespace tarsk::acp
