/*
 * Handlers that read their arguments from the command context, call the documents-root functions
 * in core and turn the results into JSON with snake_case keys. TRY leaves a handler early with the
 * error, so each step relies on the ones before it having succeeded. The list at the end ties the
 * command names to the handlers.
 */
#include "app/commands/files/storage_commands.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/commands/files/desktop_paths.hpp"
#include "app/state/app_state.hpp"
#include "core/repo/documents_root.hpp"
#include "core/storage_paths.hpp"

namespace tarsk::app {
namespace {

CommandResult validate_documents_root(CommandContext& ctx) {
  const std::string path = TRY(ctx.string("path"));
  // The core:: prefix matters: the handler has the same name and would otherwise be the one found.
  auto checked = core::validate_documents_root(path);
  if (!checked) return std::unexpected(CommandError(checked.error()));
  Json result = Json::object();
  result["exists"] = checked->exists;
  result["is_empty"] = checked->is_empty;
  result["writable"] = checked->writable;
  return result;
}

CommandResult change_documents_root(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  // All arguments are read before anything changes, so a missing one leaves the root as it was.
  const std::string new_path = TRY(ctx.string("newPath"));
  const bool migrate = TRY(ctx.boolean("migrate"));
  auto changed = core::change_documents_root(state->db, new_path, migrate);
  if (!changed) return std::unexpected(CommandError(changed.error()));
  Json result = Json::object();
  result["files_moved"] = changed->files_moved;
  // Failed moves are counted inside a successful result, so the absence of an error does not by
  // itself mean that every file moved.
  result["files_failed"] = changed->files_failed;
  return result;
}

CommandResult reset_documents_root(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  if (auto reset = core::reset_documents_root(state->db); !reset) {
    return std::unexpected(CommandError(reset.error()));
  }
  return Json();
}

CommandResult open_storage_directory(CommandContext&) {
  // The root is looked up on each call, so the directory shown follows a change made earlier.
  const std::filesystem::path root = TRY(core::documents_root());
  if (auto shown = reveal_on_desktop(root); !shown) {
    return std::unexpected(CommandError(shown.error()));
  }
  return Json();
}

CommandResult get_storage_inventory(CommandContext&) {
  // Never fails: without a resolvable root the buckets count nothing.
  auto root = core::documents_root();
  const core::StorageInventory inventory =
      core::storage_inventory(root ? *root : std::filesystem::path());
  Json buckets = Json::array();
  // Buckets keep the order in which the inventory gives them.
  for (const core::StorageBucketUsage& usage : inventory.buckets) {
    Json bucket = Json::object();
    bucket["bucket"] = usage.bucket;
    bucket["file_count"] = usage.file_count;
    bucket["total_bytes"] = usage.total_bytes;
    buckets.push_back(std::move(bucket));
  }
  Json result = Json::object();
  result["buckets"] = std::move(buckets);
  result["documents_root"] = inventory.documents_root;
  return result;
}

}  // namespace

std::vector<CommandSpec> storage_commands() {
  return {
      task_command("validate_documents_root", validate_documents_root),
      task_command("change_documents_root", change_documents_root),
      task_command("reset_documents_root", reset_documents_root),
      task_command("open_storage_directory", open_storage_directory),
      task_command("get_storage_inventory", get_storage_inventory),
  };
}

}  // namespace tarsk::app
