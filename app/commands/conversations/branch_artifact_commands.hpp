#pragma once

// Branch points, workspace snapshots and artifacts of a conversation.
//
//   list_branches {conversationId}                 -> [ConversationBranch]
//   fork_conversation {conversationId, messageId}  -> ConversationBranch
//   compare_branches {branchA, branchB}   -> {branch_a, branch_b, differences: []}
//   get_workspace_snapshot {conversationId}        -> WorkspaceSnapshot (fixed)
//   update_workspace_snapshot {conversationId}     -> null (keeps nothing)
//   create_artifact {input}                        -> Artifact
//   update_artifact {id, input}                    -> Artifact
//   delete_artifact {id}                           -> null
//   list_artifacts {conversationId}                -> [Artifact]
//
// The comparison and the snapshot are fixed shapes with snake_case keys:
// nothing is compared or kept yet, and neither touches the database.

#include <vector>

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

std::vector<CommandSpec> branch_artifact_commands();

}  // namespace tarsk::app
