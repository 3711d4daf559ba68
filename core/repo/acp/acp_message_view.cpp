/*
 * Turns a stored message row into the view sent to the interface and writes that view as JSON. The
 * attachment text is parsed, then checked against the documents root, and only then do the row's
 * fields move into the view, so a view built here has attachments that passed. One template serves
 * both the tree and the text output.
 */
#include "core/repo/acp/acp_message_view.hpp"

#include <nlohmann/json.hpp>

#include "base/json/writer.hpp"
#include "base/result.hpp"
#include "core/storage_paths.hpp"
#include "core/stored_file_paths.hpp"

namespace tarsk::core {

namespace {

// The calls fix the key order for both writers, so a field added here appears in both outputs at
// the same place.
template <typename Writer>
void write_acp_message_view(const AcpMessageView& view, Writer& out) {
  out.begin_object();
  out.key("id");
  out.string(view.id);
  out.key("thread_id");
  out.string(view.thread_id);
  out.key("role");
  out.string(view.role);
  out.key("content");
  out.string(view.content);
  out.key("status");
  base::json::write_string_or_null(out, view.status);
  out.key("attachments");
  // An empty list is still written as [], not null, and needs no tree of attachments.
  if (view.attachments.empty()) {
    out.begin_array();
    out.end_array();
  } else {
    out.value(attachments_to_json(view.attachments));
  }
  out.key("meta_json");
  base::json::write_string_or_null(out, view.meta_json);
  out.key("created_at");
  out.string(view.created_at);
  out.end_object();
}

}  // namespace

nlohmann::ordered_json acp_message_view_json(const AcpMessageView& view) {
  base::json::JsonTreeWriter out;
  write_acp_message_view(view, out);
  return out.take();
}

void write_acp_message_view_json(const AcpMessageView& view, base::json::JsonTextWriter& out) {
  write_acp_message_view(view, out);
}

Result<void> check_acp_message_attachments(std::string_view message_id,
                                           const std::vector<Attachment>& attachments,
                                           const std::filesystem::path& documents_root) {
  const std::string id(message_id);
  for (const Attachment& attachment : attachments) {
    if (attachment.data) {
      return std::unexpected(
          CoreError::validation("ACP message " + id + " attachment metadata contains inline data"));
    }
    if (attachment.id.empty()) {
      return std::unexpected(
          CoreError::validation("ACP message " + id + " attachment has no stored file id"));
    }
    // Only the success of the resolution matters here: the resolved path is dropped and the
    // attachment keeps its stored relative path.
    if (auto resolved = resolve_stored_file_path(documents_root, attachment.file_path); !resolved) {
      return std::unexpected(CoreError::validation(
          "ACP message " + id + " attachment path is invalid: " + resolved.error().display()));
    }
  }
  return {};
}

Result<std::vector<Attachment>> parse_acp_message_attachments(
    std::string_view message_id, const std::optional<std::string>& attachments_json) {
  if (!attachments_json) return std::vector<Attachment>();
  auto attachments = parse_attachments(*attachments_json);
  if (!attachments) {
    return std::unexpected(
        CoreError::validation("Invalid ACP message " + std::string(message_id) +
                              " attachments JSON: " + attachments.error().message));
  }
  // The root is looked up only when there is something to check, so a message with "[]" can be
  // read even where no documents root is available.
  if (!attachments->empty()) {
    const auto root = TRY(documents_root());
    TRY(check_acp_message_attachments(message_id, *attachments, root));
  }
  return std::move(*attachments);
}

Result<AcpMessageView> build_acp_message_view(AcpMessageRow row) {
  // Runs before the moves below because it still needs the row's id, for error texts, and its
  // attachment text.
  auto attachments = TRY(parse_acp_message_attachments(row.id, row.attachments_json));
  return AcpMessageView{std::move(row.id),        std::move(row.thread_id), std::move(row.role),
                        std::move(row.content),   std::move(row.status),    std::move(attachments),
                        std::move(row.meta_json), std::move(row.created_at)};
}

}  // namespace tarsk::core
