/*
 * Moves file bytes between the interface, which sends and receives them as base64 inside JSON, and
 * the file store, with a database row for each stored file. Uploading writes the bytes first and
 * the row second, and undoes the write if the row fails; reading goes from the row to its path to
 * the bytes. Whoever needs both a pooled connection and the stored-file lock takes the connection
 * first.
 */
#include "app/commands/files/stored_file_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/commands/files/remote_image.hpp"
#include "app/state/app_state.hpp"
#include "base/base64.hpp"
#include "core/file_store.hpp"
#include "core/image_signature.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/media/media_references.hpp"
#include "core/repo/media/stored_file_repo.hpp"
#include "core/storage_paths.hpp"
#include "core/stored_file_lock.hpp"
#include "core/stored_file_paths.hpp"
#include "core/types/attachment_checks.hpp"
#include "core/types/stored_file.hpp"

namespace tarsk::app {
namespace {

CommandResult upload_file(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string data = TRY(ctx.string("data"));
  const std::string file_name = TRY(ctx.string("fileName"));
  const std::string mime_type = TRY(ctx.string("mimeType"));
  const std::optional<std::string> conversation_id = TRY(ctx.optional_string("conversationId"));

  // Comes before decoding, so inline image data in the name or the type is reported even when the
  // base64 is bad too.
  if (core::find_data_image_uri(file_name) || core::find_data_image_uri(mime_type)) {
    return std::unexpected(CommandError("File metadata contains inline image data"));
  }
  auto bytes = base::base64_decode(data);
  if (!bytes) return std::unexpected(CommandError("Invalid base64: " + bytes.error().message()));
  // An image is served to the interface only when its bytes are of the type
  // it declares (the media route checks them again): one that is not is
  // refused here, as an inline image of a message is.
  if (core::is_image_mime(mime_type)) {
    const std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (auto matches = core::check_image_bytes_match_mime(mime_type, view); !matches)
      return std::unexpected(CommandError(matches.error().display()));
  }
  // An unknown conversation is refused while nothing has been written, so there is no file to
  // clean up.
  if (conversation_id) TRY(core::require_conversation(state->db, *conversation_id));
  if (auto ensured = core::ensure_documents_dirs(); !ensured) {
    return std::unexpected(
        CommandError("Failed to ensure documents dirs: " + ensured.error().display()));
  }
  const auto root = TRY(core::documents_root());
  // The connection first: the lock holder must never wait for the pool
  // while other holders of connections wait for the lock.
  auto conn = TRY(state->db.acquire());
  // Held until the function returns. Without it, another upload could register a row for the same
  // path between the owner lookup and the deletion below, and lose its bytes. Being declared after
  // the connection, it is released before the connection goes back.
  const auto lock = core::acquire_stored_file_lock();

  // Equal bytes share one path: uploading the same picture twice gives two rows with one
  // storage_path, and the second call reports newly_written as false.
  const core::StoreOutcome stored = TRY(core::store_file_bytes(root, *bytes, file_name, mime_type));
  core::StoredFile file;
  file.id = core::new_uuid();
  file.hash = stored.hash;
  file.original_name = file_name;
  file.mime_type = mime_type;
  file.size_bytes = static_cast<std::int64_t>(stored.size_bytes);
  file.storage_path = stored.storage_path;
  file.conversation_id = conversation_id;
  auto row = core::insert_stored_file(*conn, file);
  if (row) return core::stored_file_to_json(*row);

  // Remove the file only when this call wrote it and no row names it.
  std::string cleanup = "none";
  if (stored.newly_written) {
    auto owner = core::find_stored_file_by_path(*conn, stored.storage_path);
    // If the lookup fails, ownership is unknown: the file stays and the lookup's error is reported
    // beside the insert's.
    if (!owner) {
      cleanup = owner.error().display();
    } else if (!*owner) {
      if (auto removed = core::delete_stored_file_bytes(root, stored.storage_path); !removed) {
        cleanup = removed.error().display();
      }
    }
  }
  return std::unexpected(CommandError("Failed to register stored file: " + row.error().display() +
                                      "; cleanup error: " + cleanup));
}

CommandResult download_file(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("fileId"));
  core::StoredFile file;
  {
    auto conn = TRY(state->db.acquire());
    file = TRY(core::get_stored_file(*conn, id));
  }
  const auto root = TRY(core::documents_root());
  const std::string bytes = TRY(core::read_stored_file_bytes(root, file.storage_path));
  // The reply is a bare JSON string, not an object.
  return Json(base::base64_encode(bytes));
}

CommandResult list_files(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  auto conn = TRY(state->db.acquire());
  return core::serialize_stored_file_list(
      TRY(core::list_conversation_stored_files(*conn, conversation_id)));
}

CommandResult delete_file(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("fileId"));
  const auto root = TRY(core::documents_root());
  auto conn = TRY(state->db.acquire());
  // Given a connection that is already held, the removal takes the lock second, in the same order
  // as upload_file.
  if (auto removed = core::remove_stored_file_reference(*conn, root, id); !removed) {
    return std::unexpected(CommandError(removed.error()));
  }
  return Json();
}

// Needs no database; it blocks its task until the download ends or times out.
CommandResult fetch_remote_image_command(CommandContext& ctx) {
  const std::string url = TRY(ctx.string("url"));
  auto image = fetch_remote_image(url);
  if (!image) return std::unexpected(CommandError(image.error()));
  Json result = Json::object();
  result["data"] = base::base64_encode(image->bytes);
  result["mimeType"] = image->mime_type;
  return result;
}

}  // namespace

std::vector<CommandSpec> stored_file_commands() {
  return {
      task_command("upload_file", upload_file),
      task_command("download_file", download_file),
      task_command("list_files", list_files),
      task_command("delete_file", delete_file),
      task_command("fetch_remote_image", fetch_remote_image_command),
  };
}

}  // namespace tarsk::app
