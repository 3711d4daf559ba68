#pragma once

// Start-up recovery of work the previous run left unfinished: agent
// sessions left running return to idle, the replies the previous run was
// streaming (its reply journal in the home folder) become failed replies
// (a reply the user stopped stays "partial"; the reply of a cut-off agent
// run is failed although it reads "complete"), tool calls left pending or
// running fail (a pending approval becomes "denied"), and external-agent
// (ACP) turns left streaming are marked interrupted. The repairs themselves belong to the stores
// (core/repo/agent_session_recovery.hpp, core/repo/conversation/
// message_repo.hpp); this runs them in order. Nothing here stops start-up;
// failures are logged.

#include <filesystem>
#include <string_view>

#include "core/db.hpp"

namespace tarsk::app {

inline constexpr std::string_view kInterruptedAcpTurnText =
    "The previous Agent turn was interrupted";
inline constexpr std::string_view kInterruptedToolCallText =
    "Tarsk was closed while this tool call was running";

// The four steps in order, each run whatever the one before returned:
// agent sessions (failure dropped), the journal's partial replies (the
// journal is then removed), unfinished tool calls, stale ACP turns (each of
// the last three logged when it changed something or failed).
void recover_interrupted_work(const core::DbPool& db, const std::filesystem::path& home);

}  // namespace tarsk::app
