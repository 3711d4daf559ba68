#pragma once

// The working folders of agents: a fresh, not yet existing folder under the
// workspace root, named after its owner by the configured strategy.
//
// Folder names obey these limits: at most 80 bytes of UTF-8 (cut between
// characters), no space, "-" or "." at either end, no control character and
// none of " * / : < > ? \ |, never two "-" in a row; "workspace" when
// nothing would be left.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/types/settings/app_settings.hpp"

namespace tarsk::core {

inline constexpr std::size_t kMaxWorkspaceNameBytes = 80;

// Each run of bad characters ("-" included) becomes one "-", the ends are
// trimmed, the text cut to 80 bytes and trimmed again.
std::string sanitize_workspace_name(std::string_view text);

// `base` and the sanitized `suffix` joined by "-", the base cut so that the
// whole stays within 80 bytes.
std::string compose_workspace_name(std::string_view base, std::string_view suffix);

// The base name of a workspace by `agent_workspace_name_strategy`:
// "created_datetime" fills the pattern (default "YYYY-MM-DD-HH-mm-ss") with
// `created` in local time; "created_timestamp" gives `created` in decimal;
// anything else the id.
std::string workspace_base_text(const AppSettings& settings, std::string_view id,
                                std::int64_t created);

// The first free path among root/N, root/N-{tag}, root/N-{tag}-2 … -9999
// (tag: the id's first 8 characters, or "conv"); when all exist, a name with
// 8 characters of a fresh id, unchecked. The root is the trimmed
// `agent_workspace_root` (placeholders already expanded by the caller) or
// the home folder's "workspace". Nothing is created.
std::filesystem::path create_agent_workspace_dir(const AppSettings& settings, std::string_view id,
                                                 std::int64_t created);

}  // namespace tarsk::core
