/*
 * Keeps inline image data out of the messages handed to the interface.
 * materialize_message_media_for_ipc stores images found in the content and returns the resulting
 * message, or logs and records the failure and returns a placeholder. The record holds a digest of
 * the failing content under the message id, so unchanged content is not tried again.
 * ensure_no_inline_media is the gate both before and after that work, and
 * list_inline_media_diagnostics reads the records back.
 */
#include "core/repo/media/message_media_ipc.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/log.hpp"
#include "base/result.hpp"
#include "core/entity/entity.hpp"
#include "core/inline_media.hpp"
#include "core/media_refs.hpp"
#include "core/repo/media/inline_media_persistence.hpp"
#include "core/storage_paths.hpp"

namespace tarsk::core {
namespace {

bool has_inline_data(std::string_view text) { return find_data_image_start(text).has_value(); }

bool has_inline_data_in(const std::optional<std::string>& text) {
  return text && has_inline_data(*text);
}

void mask(std::string& text) { text = mask_inline_image_data(text); }
// A null field stays null; present text goes to the overload above.
void mask(std::optional<std::string>& text) {
  if (text) mask(*text);
}

// The first text field, in the interface's order, that holds inline data.
std::optional<std::string_view> first_field_with_inline_data(const Message& m) {
  // The results are string literals, so the returned view stays valid after the message is gone
  // and carries none of its text.
  if (has_inline_data(m.id)) return "id";
  if (has_inline_data(m.conversation_id)) return "conversation_id";
  if (has_inline_data(m.content)) return "content";
  if (has_inline_data_in(m.provider_id)) return "provider_id";
  if (has_inline_data_in(m.model_id)) return "model_id";
  if (has_inline_data_in(m.thinking)) return "thinking";
  if (has_inline_data_in(m.parent_message_id)) return "parent_message_id";
  if (has_inline_data_in(m.tool_calls_json)) return "tool_calls_json";
  if (has_inline_data_in(m.tool_call_id)) return "tool_call_id";
  if (has_inline_data(m.status)) return "status";
  // One name stands for the whole list, whichever attachment or field holds the data.
  for (const Attachment& a : m.attachments) {
    if (has_inline_data(a.id) || has_inline_data(a.file_type) || has_inline_data(a.file_name) ||
        has_inline_data(a.file_path) || has_inline_data_in(a.data))
      return "attachments";
  }
  return std::nullopt;
}

// Ids end up in log lines; inline data in one is masked there.
std::string loggable_id(std::string_view id) { return mask_inline_image_data(id); }

// The outcome of the digest shortcut: true when this very content failed
// before. A failed lookup is logged and counts as no record.
bool failed_before(base::sqlite::Connection& conn, const Message& message,
                   std::string_view loaded_content) {
  auto row = entity::find_by_id<InlineMediaFailureRow>(conn, message.id);
  if (!row) {
    base::log::error(
        kMessageCommandsLogTarget,
        "Failed to inspect persisted inline media diagnostic (message_id={}, error={})",
        loggable_id(message.id), row.error().display());
    return false;
  }
  // `row` has two layers: the query's result and, inside it, an optional row. A record counts only
  // if its digest matches the text as loaded, so edited content is tried again.
  return *row && (*row)->content_hash == sha256_bytes_hex(loaded_content);
}

}  // namespace

std::expected<void, std::string> ensure_no_inline_media(const Message& message) {
  const auto field = first_field_with_inline_data(message);
  if (!field) return {};
  // An id that itself holds inline data is replaced by a fixed word, so the error does not carry
  // the data it reports.
  const std::string_view id =
      has_inline_data(message.id) ? std::string_view("<unsafe-id>") : std::string_view(message.id);
  return std::unexpected(fmt::format(
      "Message {} cannot be returned over IPC: unresolved inline media remains in {}", id, *field));
}

// Works on its own copy and writes nothing to the database. The short fields and the thinking text
// are masked in place, while the content is replaced and the attachments are dropped whole.
Message inline_media_diagnostic_placeholder(Message message) {
  mask(message.id);
  mask(message.conversation_id);
  mask(message.status);
  mask(message.provider_id);
  mask(message.model_id);
  mask(message.thinking);
  mask(message.parent_message_id);
  mask(message.tool_calls_json);
  mask(message.tool_call_id);
  message.content = std::string(kInlineMediaDiagnosticContent);
  message.attachments.clear();
  return message;
}

void record_ipc_media_failure(base::sqlite::Connection& conn, const Message& message,
                              std::string_view loaded_content, std::string_view error) {
  base::log::error(kMessageCommandsLogTarget,
                   "Inline media could not be materialized for IPC; returning diagnostic "
                   "placeholder (message_id={}, error={})",
                   loggable_id(message.id), error);
  // Takes the content as loaded and not `message.content`, which may have changed by now:
  // failed_before hashes the loaded text, and a record of other text would not match it.
  if (auto recorded = record_inline_media_failure(conn, message.id, loaded_content, error);
      !recorded) {
    // A failed write is only logged. The caller still gets its placeholder, and without a record
    // the next load tries the content again.
    base::log::error(kMessageCommandsLogTarget,
                     "Failed to persist inline media diagnostic (message_id={}, error={})",
                     loggable_id(message.id), recorded.error().display());
  }
}

std::expected<Message, std::string> materialize_message_media_for_ipc(
    base::sqlite::Connection& conn, const DocumentsRootSource& documents_root, Message message) {
  // Copied before anything changes, because the digest lookup, the validation and the failure
  // record all refer to this text.
  const std::string loaded = message.content;
  // Records before replacing: the placeholder masks the id, and the record must be filed under the
  // real one.
  const auto give_up = [&](std::string_view error) {
    record_ipc_media_failure(conn, message, loaded, error);
    message = inline_media_diagnostic_placeholder(std::move(message));
  };

  // The gate returns an error when it finds data, so this block runs only for messages with
  // something to resolve; others pass through unchanged.
  if (!ensure_no_inline_media(message)) {
    // Content known to fail goes straight to the placeholder, with no second attempt and no new
    // failure record.
    if (failed_before(conn, message, loaded))
      return inline_media_diagnostic_placeholder(std::move(message));

    if (has_inline_data(message.content)) {
      // Three outcomes: a syntax error, no document because there is nothing to store, or a
      // document whose images are to be stored.
      auto document = validate_inline_image_syntax(loaded);
      if (!document) {
        give_up(document.error().display());
      } else if (!*document) {
        // Every occurrence lies inside code: nothing to store, masked in the
        // copy only.
        message.content = mask_inline_image_data(loaded);
      } else {
        // The lambda catches what TRY returns, so a missing root or a failed write ends in a
        // placeholder and not in an error from this function. The root is asked for only here, so
        // messages with nothing to store do not depend on it.
        auto stored = [&]() -> Result<Message> {
          const auto root = TRY(documents_root());
          return persist_message_inline_media(conn, root, message.id, **document);
        }();
        if (stored) {
          message = std::move(*stored);
        } else {
          give_up(stored.error().display());
        }
      }
    }
    // Inline data that the content still holds after the steps above is masked in the returned
    // copy.
    if (has_inline_data(message.content)) mask(message.content);
    // Catches the other fields: data in `thinking` alone skips the block above and turns the
    // message into a placeholder here.
    if (auto clean = ensure_no_inline_media(message); !clean) give_up(clean.error());
  }

  // The last gate also covers the placeholder. This is the function's only error return; the
  // failures before it are recorded and replaced.
  if (auto clean = ensure_no_inline_media(message); !clean)
    return std::unexpected(std::move(clean.error()));
  return message;
}

std::expected<Message, std::string> materialize_message_media_for_ipc(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root, Message message) {
  // Wraps a known path as a source that cannot fail. Capturing by reference is enough because the
  // source is used only during this call.
  return materialize_message_media_for_ipc(
      conn, [&]() -> Result<std::filesystem::path> { return documents_root; }, std::move(message));
}

std::expected<std::vector<Message>, std::string> materialize_messages_for_ipc(
    base::sqlite::Connection& conn, const DocumentsRootSource& documents_root,
    std::vector<Message> messages) {
  std::vector<Message> ready;
  ready.reserve(messages.size());
  for (Message& message : messages) {
    auto prepared = materialize_message_media_for_ipc(conn, documents_root, std::move(message));
    // The first message that cannot be returned fails the whole list, though earlier ones may
    // already have had images stored or failures recorded.
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    ready.push_back(std::move(*prepared));
  }
  return ready;
}

std::expected<std::vector<Message>, std::string> materialize_messages_for_ipc(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::vector<Message> messages) {
  return materialize_messages_for_ipc(
      conn, [&]() -> Result<std::filesystem::path> { return documents_root; }, std::move(messages));
}

Result<std::vector<InlineMediaFailureRow>> list_inline_media_diagnostics(
    base::sqlite::Connection& conn, const std::optional<std::string>& conversation_id) {
  auto select = entity::find<InlineMediaFailureRow>();
  // One statement whatever the size of the conversation: the membership test
  // reads the ids itself instead of binding each one.
  if (conversation_id)
    select.where("message_id IN (SELECT id FROM messages WHERE conversation_id = ?)",
                 *conversation_id);
  // Without a conversation id no condition was added, so the failures of all conversations are
  // listed.
  return select.order_by("message_id").all(conn);
}

}  // namespace tarsk::core
