#pragma once

// The decisions the agent commands' permission callback rests on: a
// session's permission mode, the risk class of a tool name, and whether the
// paths a tool call names stay inside the working directory and keep off
// the read-only skill runtime. Pure functions; the scope check reads the
// file system (canonical forms, links) and nothing else.
//
// Tool names are compared Unicode-lower-cased; "contains" is a substring
// test on that form.

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "cadrel-kit/skills/session_runtime.hpp"
#include "cadrel-kit/types/tool.hpp"

namespace tarsk::agent {

enum class PermissionMode { Default = 0, AcceptEdits = 1, FullAccess = 2 };

// "accept_edits" and "full_access" exactly; anything else is Default.
PermissionMode parse_permission_mode(std::string_view text);

enum class ToolRiskClass { ReadOnly = 0, Write = 1, Mcp = 2, Execute = 3 };

// "read_only", "write", "execute" (Mcp and Execute alike).
std::string_view risk_label(ToolRiskClass risk);

// First match wins: "mcp__…" → Mcp; bash, shell, execute, run_command, or
// containing exec, run, bash or shell → Execute; edit, move, write, patch,
// mkdir, create, delete, rename, remove, edit_file, write_file, create_file,
// delete_file, enterworktree, exitworktree, or containing write, edit,
// create, delete or patch → Write; else ReadOnly.
ToolRiskClass classify_tool_risk(std::string_view tool_name);

// Refuses a call whose paths leave the allowed places, with the message the
// model sees; succeeds otherwise. `runtime` (may be null) enables the skill
// runtime rules; `confine_to_workspace` the working-directory rule. Every
// path-bearing key of a path-taking tool's input is checked ("Path argument
// '{key}' must be text" for one that is not text), and a path that does not
// exist is judged where creating it would lead, links followed (a dangling
// link to outside is refused like any path outside). With `held` (the
// run's confinement), paths are judged against the working folder as the
// run started, not against what `cwd` leads to now: a working folder or a
// parent swapped for a link to elsewhere does not carry the check along.
std::expected<void, std::string> check_tool_permission_scope(
    std::string_view tool_name, const nlohmann::ordered_json& input, const std::string& cwd,
    const cadrel::SessionSkillRuntime* runtime, bool confine_to_workspace,
    const cadrel::PathConfinement* held = nullptr);

// The working folder held for a run, made once when the run starts: the
// folder `cwd` names then, opened, with its real path read from the
// descriptor (reads and writes), and the mapped skills' folders (reads).
// The file tools open what they are asked beneath the held folder; none
// when the working directory cannot be opened.
std::shared_ptr<const cadrel::PathConfinement> workspace_confinement(
    const std::string& cwd, const cadrel::SessionSkillRuntime* runtime);

// Whether a write call (Write, Edit, NotebookEdit and the like) names an
// existing regular file that has more than one link, its paths joined to
// `cwd` and links followed.
bool names_linked_file(std::string_view tool_name, const nlohmann::ordered_json& input,
                       const std::string& cwd);

// Whether the scope check reads `key` of a call of `tool_name` as a path
// (every path-bearing key of a tool that takes paths: "path", "file_path",
// "file", "notebook_path", "new_path", and a glob tool's pattern).
bool scope_checks_key(std::string_view tool_name, std::string_view key);

// The literal leading folders of a glob pattern: "src/**/*.rs" gives "src",
// "**/*.rs" the empty text.
std::string glob_literal_base(std::string_view pattern);

}  // namespace tarsk::agent
