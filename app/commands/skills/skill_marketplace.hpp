#pragma once

// Finding skills to install and installed skills with newer commits.
//
// search_marketplace asks the skills listing service (the default) or the
// code-hosting service's repository search (topic agent-skill) and marks
// the results that look installed, judged by the `source_ref` of the
// manifests in the managed roots (a folder in a root or one inside such a
// folder). check_skill_updates asks the code-hosting service for the newest
// commit of each repository that a skill directly inside a root was
// downloaded from, one request after another; any failure for one skill
// leaves it out silently.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/skills/skill_roots.hpp"

namespace tarsk::app {

struct SkillMarketplaceEntry {
  std::string name;
  std::string description;
  std::string repo;
  std::string skill_id;
  std::string install_ref;
  std::int64_t stars = 0;
  std::int64_t installs = 0;
  bool installed = false;

  bool operator==(const SkillMarketplaceEntry&) const = default;
};

// name, description, repo, skillId, installRef, stars, installs, installed.
nlohmann::ordered_json skill_marketplace_entry_json(const SkillMarketplaceEntry& entry);

// Trimmed, without trailing "/", lower-cased (full Unicode).
std::string normalize_skill_ref(std::string_view text);
// The normalised, non-empty `source_ref` values of the manifests in each
// root and one level below.
std::set<std::string> installed_skill_refs(const std::vector<ManagedSkillRoot>& roots);
// "repo@skill" when a skill id is given and that is installed, else the
// repository alone; false for an empty repository.
bool is_skill_installed(const std::set<std::string>& installed, std::string_view repo,
                        std::optional<std::string_view> skill_id);

// The request addresses (without the service's base address).
std::string listing_search_path(std::string_view query);
std::string github_search_path(std::string_view query);

// The entries of a listing answer (its `skills`, or `data` when `skills`
// is absent) and of a repository search answer (its `items`); a value of
// another shape gives none. `listing_host` is the host the source parser
// recognises.
std::vector<SkillMarketplaceEntry> listing_entries(const nlohmann::ordered_json& answer,
                                                   const std::set<std::string>& installed,
                                                   std::string_view listing_host);
std::vector<SkillMarketplaceEntry> github_entries(const nlohmann::ordered_json& answer,
                                                  const std::set<std::string>& installed);

// The command's work: a JSON array of entries, or the error text
// ("Search failed: {client}", "{listing host} API error: {status}",
// "GitHub API error: {status}", or the client's or JSON reader's text).
std::expected<nlohmann::ordered_json, std::string> search_skill_marketplace(
    std::string_view query, const std::optional<std::string>& source);

// The SHA of the first commit of a commits answer (empty when it has no
// `sha` text); none when the answer is not JSON or not a non-empty array.
std::optional<std::string> latest_commit_sha(std::string_view body);
// Whether a stored commit is behind `sha`: it is neither a beginning of the
// SHA nor its seven-character short form.
bool skill_commit_outdated(std::string_view stored, std::string_view sha);
// The first seven characters of a SHA.
std::string short_commit(std::string_view sha);

// The command's work: [{name, currentCommit, latestCommit, sourceRef}].
std::expected<nlohmann::ordered_json, std::string> check_skill_updates();

}  // namespace tarsk::app
