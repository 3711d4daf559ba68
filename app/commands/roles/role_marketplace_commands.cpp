/*
 * Lists, searches and installs ready-made roles from the marketplace sources. Search and install
 * stream a source through core::read_marketplace_source, whose result has two levels: an error
 * means the source is not a known one, and a value of false means it is known but did not load,
 * which switches to the built-in entries. Search also reads the stored roles to mark what is
 * installed, while install turns the one matching entry into a role through the repository.
 */
#include "app/commands/roles/role_marketplace_commands.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "app/state/app_state.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/memory.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/repo/role/role_repo.hpp"
#include "core/role_marketplace/builtin_index.hpp"
#include "core/role_marketplace/marketplace_fields.hpp"
#include "core/role_marketplace/marketplace_loaders.hpp"

namespace tarsk::app {
namespace {

constexpr std::string_view kRoleCommandsTarget = "tarsk_lib::commands::roles";

// The references of every stored role that has one; none (after a warning)
// when the roles cannot be read.
std::unordered_set<std::string> installed_role_refs(const core::DbPool& db) {
  std::unordered_set<std::string> refs;
  // The list is all or nothing: one role that fails to decode loses the references of the readable
  // ones too.
  auto roles = core::role::list(db);
  if (!roles) {
    base::log::warn(kRoleCommandsTarget, "{}",
                    base::log::log_line("Failed to load installed role refs for marketplace search",
                                        {{"error", roles.error().display()}}));
    return refs;
  }
  // Roles without a reference are skipped, and a reference carried by two stored roles appears
  // once in the set.
  for (const auto& role : *roles)
    if (role.source_ref) refs.insert(*role.source_ref);
  return refs;
}

CommandResult list_role_marketplace_sources(CommandContext&) {
  return CommandOutput::json_text(core::role_marketplace_sources_json_text());
}

CommandResult search_role_marketplace(CommandContext& ctx) {
  // Declared first so that it is destroyed last, after the strings and entries of this search have
  // been freed.
  const base::ReleaseFreeMemoryOnExit release;
  const std::string source_id = TRY(ctx.string("sourceId"));
  const std::string query = TRY(ctx.string("query"));
  auto state = TRY(ctx.app_state());
  const std::unordered_set<std::string> installed = installed_role_refs(state->db);

  // A view into source_id, which therefore has to stay alive and unchanged until the read below is
  // over.
  std::string_view source = base::unicode::trim_white_space(source_id);
  if (source.empty()) source = core::kVelmoraSource;
  std::vector<core::RoleMarketplaceEntry> entries;
  // The file is read an entry at a time and only what the search answers
  // is kept.
  core::MarketplaceFilter filter(source, query);
  // On an error the body is skipped and entries stays empty, so an unknown source answers []. A
  // source that loads with no entries gives true and also answers [], without the built-in index.
  if (auto read = core::read_marketplace_source(
          source, [&](core::RoleMarketplaceEntry&& entry) { filter.offer(std::move(entry)); })) {
    entries = *read ? filter.take() : core::load_builtin_marketplace_roles(source_id, query);
  }
  return CommandOutput::json_text(core::role_marketplace_listings_json_text(entries, installed));
}

CommandResult install_role(CommandContext& ctx) {
  const base::ReleaseFreeMemoryOnExit release;
  const std::string source_kind = TRY(ctx.string("sourceKind"));
  const std::string source_ref = TRY(ctx.string("sourceRef"));
  auto state = TRY(ctx.app_state());

  // The file is read an entry at a time; the first entry the reference
  // names is the one kept.
  const auto named = [&](const core::RoleMarketplaceEntry& entry) {
    return entry.source_ref == source_ref || entry.id == source_ref;
  };
  std::optional<core::RoleMarketplaceEntry> wanted;
  auto read = core::read_marketplace_source(source_kind, [&](core::RoleMarketplaceEntry&& entry) {
    // The callback still gets the entries after a match; testing wanted first keeps a later
    // duplicate from replacing it.
    if (!wanted && named(entry)) wanted = std::move(entry);
  });
  if (!read) return std::unexpected(CommandError("Unsupported role source kind: " + source_kind));
  if (!*read) {
    // A load that failed partway may already have delivered a match. It is dropped so that the
    // answer comes from the built-in index alone.
    wanted.reset();
    for (auto& entry : core::load_builtin_marketplace_roles(source_kind, "")) {
      if (named(entry)) {
        wanted = std::move(entry);
        break;
      }
    }
  }
  const auto found = wanted ? &*wanted : nullptr;
  if (found == nullptr)
    return std::unexpected(CommandError("Role source not found: " + source_ref));
  // Checked before the entry is converted, so a role without a prompt is never stored from here.
  if (!found->system_prompt)
    return std::unexpected(
        CommandError("Marketplace role '" + found->name + "' is missing systemPrompt"));
  const core::Role role = TRY(core::role::create(state->db, core::marketplace_role_input(*found)));
  return CommandOutput::json_text(core::role_json_text(role));
}

}  // namespace

std::vector<CommandSpec> role_marketplace_commands() {
  return {
      sync_command("list_role_marketplace_sources", list_role_marketplace_sources),
      task_command("search_role_marketplace", search_role_marketplace),
      task_command("install_role", install_role),
  };
}

}  // namespace tarsk::app
