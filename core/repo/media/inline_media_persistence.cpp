/*
 * Replaces the inline images of a message with stored files: the bytes go to the file store, a row
 * and an attachment are added, and the text gets a media URL instead. move_inline_media starts
 * from images decoded out of the text, persist_staged_inline_media from files on disk that the
 * text names by pending URLs. Both take the stored-file lock, load the message and work inside
 * in_move_transaction, which commits, or rolls back and removes the new files. Both end in
 * rewrite_message, which also clears the failure row that record_inline_media_failure may have
 * left.
 */
#include "core/repo/media/inline_media_persistence.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "core/entity/entity.hpp"
#include "core/entity/message_conversion.hpp"
#include "core/entity/messages.hpp"
#include "core/file_store.hpp"
#include "core/image_signature.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "core/repo/media/attachment_persistence.hpp"
#include "core/repo/media/stored_file_repo.hpp"
#include "core/stored_file_lock.hpp"
#include "core/stored_file_paths.hpp"
#include "core/types/attachment.hpp"

namespace tarsk::core {
namespace {

// Keeps the row exactly as loaded next to its parsed attachments: check_stored_text compares the
// raw row, while the moves extend a copy of the parsed list.
struct LoadedMessage {
  MessageRow row;
  std::vector<Attachment> attachments;
};

// A missing message is an error here, not an empty result. Attachments that do not parse also fail
// at this point, before any file is written.
Result<LoadedMessage> load_message(base::sqlite::Connection& conn, std::string_view id) {
  auto row = TRY(entity::find_by_id<MessageRow>(conn, std::string(id)));
  if (!row) return std::unexpected(CoreError::not_found("Message " + std::string(id)));
  auto attachments = TRY(parse_message_attachments(row->attachments));
  return LoadedMessage{std::move(*row), std::move(attachments)};
}

// An inline image has no name of its own. This one serves both the file store and the row's
// original name.
std::string inline_file_name(std::string_view mime) {
  return "inline." + std::string(image_extension_for_mime(mime));
}

// Inserts the row of a newly stored image and returns its attachment.
Result<Attachment> insert_inline_row(base::sqlite::Connection& conn, const MessageRow& message,
                                     const StoreOutcome& stored, std::string_view mime) {
  StoredFile file;
  // A fresh id even when the store reused a file, so two messages with the same image share the
  // storage path but not the row.
  file.id = new_uuid();
  file.hash = stored.hash;
  file.original_name = inline_file_name(mime);
  file.mime_type = std::string(mime);
  file.size_bytes = static_cast<std::int64_t>(stored.size_bytes);
  file.storage_path = stored.storage_path;
  file.conversation_id = message.conversation_id;
  // The attachment is built from the row the insert returns, not from the values prepared above.
  const StoredFile row = TRY(insert_stored_file(conn, file));
  return attachment_for_stored_file(row);
}

std::string media_url(std::string_view id) {
  return std::string(kStoredMediaUrlPrefix) + std::string(id);
}

// The last steps inside the transaction: the row gets the new text and
// attachments (every other column as loaded), the failure row goes.
Result<Message> rewrite_message(base::sqlite::Connection& conn, const MessageRow& loaded,
                                std::string content, const std::vector<Attachment>& attachments) {
  auto json = serialize_attachments(attachments);
  if (!json) {
    return std::unexpected(CoreError::validation("Failed to serialize message attachments: " +
                                                 json.error().message()));
  }
  auto active = entity::Active<MessageRow>::unchanged(loaded);
  active.set(&MessageRow::content, std::move(content));
  active.set(&MessageRow::attachments, std::move(*json));
  MessageRow updated = TRY(entity::update(conn, active));
  // Runs in the same transaction as the update, so the failure row disappears only if the new text
  // is really committed.
  TRY(clear_inline_media_failure(conn, loaded.id));
  return message_from_model(std::move(updated));
}

// Runs `work` (which fills the written-paths list) in one transaction and
// commits it. On failure the transaction is rolled back, the files the work
// wrote and no row names are removed, and the error is combined with both
// outcomes. A failed commit reports no rollback: its transaction is only
// ended quietly, if it is still open, so that the clean-up sees the
// database as it is after the failure.
template <typename Work>
Result<Message> in_move_transaction(base::sqlite::Connection& conn,
                                    const std::filesystem::path& documents_root, Work&& work) {
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
  std::vector<std::string> written;
  // A TRY inside `work` returns from that callable only, so each of its failures arrives here as a
  // value and passes through the rollback and clean-up below.
  Result<Message> moved = work(written);
  if (!moved) {
    // Starts as success and is replaced only when the rollback itself fails, so that both errors
    // can be reported together.
    Result<void> rollback;
    if (auto rolled_back = tx.rollback(); !rolled_back) {
      rollback = std::unexpected(CoreError(rolled_back.error()));
    }
    // Comes after the rollback, since a file is kept while a row names it, and the rows of this
    // move would still do so before.
    const auto warnings = remove_unclaimed_media_files(conn, documents_root, written);
    return std::unexpected(combine_rollback_errors(moved.error(), rollback, warnings));
  }
  if (auto committed = tx.commit(); !committed) {
    (void)tx.rollback();
    const auto warnings = remove_unclaimed_media_files(conn, documents_root, written);
    return std::unexpected(combine_rollback_errors(CoreError(committed.error()), {}, warnings));
  }
  return moved;
}

// Up to the first 16 bytes of a stored file.
Result<std::string> read_head(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(CoreError(std::error_code(errno, std::system_category())));
  std::string head(16, '\0');
  std::size_t got = 0;
  // A read may deliver fewer bytes than asked for, so it is repeated until 16 have arrived or the
  // file ends. An interrupted read (EINTR) is simply tried again.
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close(), which may overwrite errno.
      const std::error_code error(errno, std::system_category());
      ::close(fd);
      return std::unexpected(CoreError(error));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cuts off the zero bytes the buffer was filled with: a file of 5 bytes gives a head of 5, and
  // no padding takes part in the signature check.
  head.resize(got);
  return head;
}

// Inside the move's transaction: the row still holds the text and the
// attachments the move was made from.
Result<void> check_stored_text(base::sqlite::Connection& conn, const MessageRow& loaded,
                               std::string_view content) {
  // The message was loaded before the transaction began, so it may have changed since. An
  // immediate transaction already holds SQLite's write lock, so what is found here stays true
  // until the commit.
  auto stmt = TRY(conn.prepare("SELECT content, attachments FROM messages WHERE id = ?1"));
  TRY(stmt.bind(1, loaded.id));
  if (!TRY(stmt.step())) return std::unexpected(CoreError::not_found("Message " + loaded.id));
  // The attachments are compared as well because rewrite_message stores a complete list built from
  // the loaded one; an attachment added in between would be lost.
  if (TRY(stmt.get_text("content")) != content ||
      TRY(stmt.get_text("attachments")) != loaded.attachments) {
    return std::unexpected(stored_text_changed_error(loaded.id));
  }
  return {};
}

// persist_message_inline_media, with the stored-text check when `stored`
// names the text the document was extracted from.
Result<Message> move_inline_media(base::sqlite::Connection& conn,
                                  const std::filesystem::path& documents_root,
                                  std::string_view message_id,
                                  const InlineImageExtraction& document,
                                  std::optional<std::string_view> stored) {
  // Refused before the lock is taken, so a document without images touches neither the files nor
  // the database.
  if (document.images.empty()) {
    return std::unexpected(
        CoreError::validation("Prepared inline media document contains no images"));
  }
  // Declared first and therefore released last, after in_move_transaction has finished any
  // clean-up.
  const StoredFileLockGuard lock = acquire_stored_file_lock();
  LoadedMessage message = TRY(load_message(conn, message_id));

  return in_move_transaction(
      conn, documents_root, [&](std::vector<std::string>& written) -> Result<Message> {
        if (stored) TRY(check_stored_text(conn, message.row, *stored));
        // Repeated images within one message share a row. For images A, B, A the list `urls`
        // becomes a, b, a, with one entry for each image in document order, while only two rows
        // and two attachments are added.
        std::map<std::string, std::string, std::less<>> url_by_hash;
        std::vector<std::string> urls;
        urls.reserve(document.images.size());
        std::vector<Attachment> attachments = message.attachments;
        for (const InlineImage& image : document.images) {
          const std::string hash = sha256_bytes_hex(std::span(image.bytes));
          if (auto known = url_by_hash.find(hash); known != url_by_hash.end()) {
            urls.push_back(known->second);
            continue;
          }
          const StoreOutcome stored_file =
              TRY(store_file_bytes(documents_root, std::span(image.bytes),
                                   inline_file_name(image.mime_type), image.mime_type));
          // Noted before the insert, which can fail: a path missing from the list would not be
          // cleaned up.
          if (stored_file.newly_written) written.push_back(stored_file.storage_path);
          Attachment attachment =
              TRY(insert_inline_row(conn, message.row, stored_file, image.mime_type));
          // The id has to be read before the attachment is moved into the list below.
          urls.push_back(media_url(attachment.id));
          url_by_hash.emplace(hash, urls.back());
          attachments.push_back(std::move(attachment));
        }
        std::string text = TRY(replace_inline_media_urls(document, urls));
        return rewrite_message(conn, message.row, std::move(text), attachments);
      });
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty search text matches at every position without moving `pos` forward, so the loop would
  // not end.
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  bool changed = false;
  // The search goes on behind the match in the source text, so inserted text is never searched
  // again. Replacing "X" by "XY" in "a-X-X" gives "a-XY-XY" and stops.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, pos)) {
    out.append(text, pos, at - pos);
    out.append(to);
    pos = at + from.size();
    changed = true;
  }
  if (!changed) return;
  out.append(text, pos);
  text = std::move(out);
}

}  // namespace

CoreError combine_rollback_errors(const CoreError& error, const Result<void>& rollback,
                                  std::span<const std::string> cleanup_warnings) {
  // With a clean rollback and no warnings the error keeps its kind and text, and callers can still
  // recognise it. Otherwise it becomes a validation error, such as "E; rollback error: none;
  // cleanup errors: W" for error E and warning W.
  if (rollback && cleanup_warnings.empty()) return error;
  std::string cleanup = "none";
  if (!cleanup_warnings.empty()) cleanup = fmt::format("{}", fmt::join(cleanup_warnings, ", "));
  return CoreError::validation(
      fmt::format("{}; rollback error: {}; cleanup errors: {}", error.display(),
                  rollback ? std::string("none") : rollback.error().display(), cleanup));
}

Result<InlineMediaFailureRow> record_inline_media_failure(base::sqlite::Connection& conn,
                                                          std::string_view message_id,
                                                          std::string_view content,
                                                          std::string_view error) {
  InlineMediaFailureRow row;
  row.message_id = std::string(message_id);
  // Has to be the hash of the text whose move failed, because needs_move compares it with the hash
  // of the stored text to decide whether to try again.
  row.content_hash = sha256_bytes_hex(content);
  row.error = std::string(error);
  row.updated_at = base::time::now_unix_seconds();
  // There is one row for each message: a later failure overwrites the hash, error and time of the
  // earlier one.
  TRY(
      conn.run("INSERT INTO inline_media_failures (message_id, content_hash, error, updated_at) "
               "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (message_id) DO UPDATE SET "
               "content_hash = excluded.content_hash, error = excluded.error, "
               "updated_at = excluded.updated_at",
               row.message_id, row.content_hash, row.error, row.updated_at));
  return row;
}

Result<void> clear_inline_media_failure(base::sqlite::Connection& conn,
                                        std::string_view message_id) {
  TRY(entity::delete_by_id<InlineMediaFailureRow>(conn, std::string(message_id)));
  return {};
}

Result<Message> persist_message_inline_media(base::sqlite::Connection& conn,
                                             const std::filesystem::path& documents_root,
                                             std::string_view message_id,
                                             const InlineImageExtraction& document) {
  // Passes no stored text, so no comparison takes place: the text made from `document` replaces
  // whatever the message holds.
  return move_inline_media(conn, documents_root, message_id, document, std::nullopt);
}

Result<Message> persist_staged_inline_media(base::sqlite::Connection& conn,
                                            const std::filesystem::path& documents_root,
                                            std::string_view message_id, std::string_view content,
                                            std::span<const StagedInlineImage> staged) {
  // With no staged images there is no file work, so the text is updated without the stored-file
  // lock.
  if (staged.empty()) {
    Message message = TRY(update_message_record(conn, message_id, content));
    TRY(clear_inline_media_failure(conn, message_id));
    return message;
  }
  const StoredFileLockGuard lock = acquire_stored_file_lock();
  LoadedMessage message = TRY(load_message(conn, message_id));

  return in_move_transaction(
      conn, documents_root, [&](std::vector<std::string>& written) -> Result<Message> {
        std::map<std::string, std::string, std::less<>> url_by_hash;
        // The first part of each pair is a view of the caller's pending URL, so `staged` has to
        // outlive this list, as it does for the length of the call.
        std::vector<std::pair<std::string_view, std::string>> replacements;
        std::vector<Attachment> attachments = message.attachments;
        for (const StagedInlineImage& image : staged) {
          // An image whose pending URL is not in the final text is passed over: it gets no stored
          // file, row or attachment.
          if (content.find(image.pending_url) == std::string_view::npos) continue;
          const int fd = ::open(image.staging_path.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0)
            return std::unexpected(CoreError(std::error_code(errno, std::system_category())));
          const StoreOutcome stored = TRY(store_file_from_path(
              documents_root, fd, inline_file_name(image.mime_type), image.mime_type));
          // Stands before the size and signature checks on purpose: when one of them fails, the
          // file just stored is already listed and the clean-up removes it.
          if (stored.newly_written) written.push_back(stored.storage_path);
          // The size is known only once the file has been stored. Exactly MAX_INLINE_IMAGE_BYTES
          // is still accepted.
          if (stored.size_bytes > MAX_INLINE_IMAGE_BYTES) {
            return std::unexpected(CoreError::validation(
                fmt::format("Inline image exceeds the {} byte limit", MAX_INLINE_IMAGE_BYTES)));
          }
          // The head is read from the stored file, so the check covers the bytes the message will
          // point to, not the staged copy.
          const auto file = TRY(resolve_stored_file_path(documents_root, stored.storage_path));
          const std::string head = TRY(read_head(file));
          TRY(check_image_bytes_match_mime(image.mime_type, head));

          std::string url;
          // Two staged images with the same bytes have the same hash and so share one URL, row and
          // attachment.
          if (auto known = url_by_hash.find(stored.hash); known != url_by_hash.end()) {
            url = known->second;
          } else {
            Attachment attachment =
                TRY(insert_inline_row(conn, message.row, stored, image.mime_type));
            url = media_url(attachment.id);
            url_by_hash.emplace(stored.hash, url);
            attachments.push_back(std::move(attachment));
          }
          // Added for repeated images too: each pending URL needs its own replacement, even when
          // two of them end at the same media URL.
          replacements.emplace_back(image.pending_url, std::move(url));
        }
        std::string text(content);
        // Works on a copy of `content` and replaces each occurrence of a pending URL, so an image
        // shown twice in the text is changed in both places.
        for (const auto& [pending, url] : replacements) replace_all(text, pending, url);
        return rewrite_message(conn, message.row, std::move(text), attachments);
      });
}

Result<Message> persist_inline_media_for_message(base::sqlite::Connection& conn,
                                                 const std::filesystem::path& documents_root,
                                                 std::string_view message_id,
                                                 std::string_view content) {
  // A syntax error returns here, before the message is changed. No document means that the text
  // holds no inline image, and it is then stored as given.
  auto document = TRY(validate_inline_image_syntax(content));
  if (document) return persist_message_inline_media(conn, documents_root, message_id, *document);
  Message message = TRY(update_message_record(conn, message_id, content));
  TRY(clear_inline_media_failure(conn, message_id));
  return message;
}

Result<Message> persist_stored_inline_media(base::sqlite::Connection& conn,
                                            const std::filesystem::path& documents_root,
                                            std::string_view message_id, std::string_view content) {
  auto document = TRY(validate_inline_image_syntax(content));
  // `content` is passed a second time as the expected stored text, which turns on the comparison
  // inside the transaction.
  if (document) return move_inline_media(conn, documents_root, message_id, *document, content);
  // The text holds no inline image: it stays as stored; only its failure
  // row goes.
  LoadedMessage message = TRY(load_message(conn, message_id));
  // No stored-file lock is needed on this path, as it neither writes nor removes a file. The
  // message was loaded before the transaction, so its text is compared again inside it.
  auto tx = TRY(base::sqlite::Transaction::begin_immediate(conn));
  TRY(check_stored_text(conn, message.row, content));
  TRY(clear_inline_media_failure(conn, message_id));
  TRY(tx.commit());
  // The loaded row can be returned as it is: the check above found the same text and attachments
  // in the database.
  return message_from_model(std::move(message.row));
}

// The text depends on the id alone. migrate_historical_inline_media builds the same error again to
// recognise it, so a detail that varies between calls would break that comparison.
CoreError stored_text_changed_error(std::string_view message_id) {
  return CoreError::validation(
      fmt::format("Message {} changed while its inline images were being moved", message_id));
}

}  // namespace tarsk::core
