#pragma once

// Moving the inline images of a message into stored files, as one unit of
// work: each distinct image becomes a stored file with its `stored_files`
// row and an attachment of the message, its data URI (or pending placeholder)
// in the text becomes the media URL "tarsk-media://stored/{id}", and the
// message row is rewritten with the new text and attachments. Either all of
// it takes effect or none: the database work is one transaction, and the
// files a failed attempt wrote are removed again (unless a row names them).
// Every writer here holds the stored-file lock from before it reads the
// message until after its commit or clean-up.
//
// Also the record of messages whose inline images could not be moved
// (`inline_media_failures`, one row per message, tied to the hash of the
// text that failed).

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/sqlite/connection.hpp"
#include "core/entity/inline_media_failures.hpp"
#include "core/error.hpp"
#include "core/inline_media.hpp"
#include "core/inline_media_stream.hpp"
#include "core/types/conversation/message.hpp"

namespace tarsk::core {

// Folds a failure, the outcome of its rollback and the clean-up warnings
// into one error. A successful rollback without warnings gives the failure
// unchanged; anything else is Validation "{failure display}; rollback error:
// {rollback display | none}; cleanup errors: {warnings joined by ", " |
// none}".
CoreError combine_rollback_errors(const CoreError& error, const Result<void>& rollback,
                                  std::span<const std::string> cleanup_warnings);

// Writes the failure row of a message in one insert-or-update statement:
// the hash of `content` as given (sha256_bytes_hex), the error text and the
// current time in Unix seconds; an earlier row of the message is
// overwritten. Returns the row as stored; database errors.
Result<InlineMediaFailureRow> record_inline_media_failure(base::sqlite::Connection& conn,
                                                          std::string_view message_id,
                                                          std::string_view content,
                                                          std::string_view error);

// Deletes the message's failure row, inside the connection's transaction
// when one is open; no row is success. Database errors.
Result<void> clear_inline_media_failure(base::sqlite::Connection& conn,
                                        std::string_view message_id);

// Moves the images of an extraction of the message's new text (at least one
// image) into stored files and rewrites the message. Within the call,
// identical images share one file, row, attachment and URL; a file already
// stored by another message is reused (and never removed by a clean-up), but
// this message still gets its own row. New attachments follow the existing
// ones, in image order; every other column keeps its value. A successful
// move clears the message's failure row in the same transaction.
// Errors:
//   Validation "Prepared inline media document contains no images" (no lock
//     taken, nothing touched);
//   NotFound "Message {id}"; Validation "Invalid message attachments JSON:
//     …"; database errors while loading or beginning (nothing written);
//   a failure of a store, insert, update or serialization
//     ("Failed to serialize message attachments: …"), and a failed commit:
//     combined with the rollback outcome and the clean-up warnings.
Result<Message> persist_message_inline_media(base::sqlite::Connection& conn,
                                             const std::filesystem::path& documents_root,
                                             std::string_view message_id,
                                             const InlineImageExtraction& document);

// The end of a streamed reply that staged images: each staged image whose
// pending URL still occurs in `content` is streamed into the store
// (store_file_from_path, under "inline.{ext}"), its first bytes checked
// against its type, and given a row and an attachment (identical bytes share
// one); every occurrence of its pending URL becomes its media URL; the
// message gets the new content and attachments and loses its failure row,
// in one transaction. Placeholders of images not staged stay as they are.
// An empty list only writes the content and clears the failure row (no lock,
// no transaction). The staging files are only read; the caller drops the
// list afterwards. Errors as persist_message_inline_media, plus Validation
// "Inline image exceeds the 33554432 byte limit" and the signature check's
// error, both combined.
Result<Message> persist_staged_inline_media(base::sqlite::Connection& conn,
                                            const std::filesystem::path& documents_root,
                                            std::string_view message_id, std::string_view content,
                                            std::span<const StagedInlineImage> staged);

// The entry for a message's final content without staged images (message
// edits, agents, replies, the start-up move): the content is checked with
// validate_inline_image_syntax (its refusal is the error); content with
// inline images goes to persist_message_inline_media; any other content is
// written to the row (update_message_record) and the failure row cleared
// afterwards, outside any transaction.
Result<Message> persist_inline_media_for_message(base::sqlite::Connection& conn,
                                                 const std::filesystem::path& documents_root,
                                                 std::string_view message_id,
                                                 std::string_view content);

// The same for the text a message already has in the database, read earlier
// as `content` while other work may edit the message meanwhile (the
// historical move): the move takes effect only when, inside its
// transaction, the row still holds `content` and the attachments it was
// loaded with. Content without inline images only loses its failure row,
// under the same check. When the message changed, nothing is written and
// the error is stored_text_changed_error.
Result<Message> persist_stored_inline_media(base::sqlite::Connection& conn,
                                            const std::filesystem::path& documents_root,
                                            std::string_view message_id, std::string_view content);

// Validation "Message {id} changed while its inline images were being moved".
CoreError stored_text_changed_error(std::string_view message_id);

}  // namespace tarsk::core
