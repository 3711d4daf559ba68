/*
 * Stores a conversation's user and system messages, hands a user message over to reply
 * preparation, and works out how much of the model's context a conversation takes up. Text is
 * checked for inline images before anything is written; each later step undoes the earlier ones
 * when it fails, and errors of that undoing are added to the returned text. A send first claims
 * the conversation in the run registry, then in the stream registry, and passes both claims on to
 * the preparation. Retrieval runs on a worker thread that is watched for cancellation and a time
 * limit, and its outcome is sent out as an event.
 */
#include "app/commands/turns/message_streaming.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <thread>

#include "app/commands/turns/auto_compression.hpp"
#include "app/commands/turns/conversation_runs.hpp"
#include "app/commands/turns/reply_stream_task.hpp"
#include "app/commands/turns/stream_consumption.hpp"
#include "app/commands/turns/turn_preparation.hpp"
#include "app/state/app_state.hpp"
#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/log.hpp"
#include "base/sqlite/transaction.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "core/context/chat_params.hpp"
#include "core/context/chat_text.hpp"
#include "core/context/context_manager.hpp"
#include "core/crypto.hpp"
#include "core/inline_media.hpp"
#include "core/inline_media_stream.hpp"
#include "core/repo/conversation/category_artifact_repo.hpp"
#include "core/repo/conversation/conversation_repo.hpp"
#include "core/repo/conversation/history.hpp"
#include "core/repo/conversation/history_builder.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "core/repo/mcp/mcp_server_repo.hpp"
#include "core/repo/media/attachment_persistence.hpp"
#include "core/repo/media/inline_media_persistence.hpp"
#include "core/repo/media/media_references.hpp"
#include "core/repo/media/message_media_ipc.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/repo/settings_store.hpp"
#include "core/storage_paths.hpp"
#include "core/stored_file_lock.hpp"
#include "core/types/attachment_checks.hpp"
#include "core/types/content_cleaning.hpp"
#include "providers/openai_compat/request.hpp"
#include "providers/request_context.hpp"

namespace tarsk::app {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::string_view kMessageStreamingLogTarget = "tarsk_lib::commands::conversations";
constexpr std::string_view kFailedPrefix = "检索失败";

// A null flag counts as not raised, so callers may pass a turn that has no cancel flag.
bool flag_set(const CancelFlag& flag) { return flag && flag->load(); }

// Returns `empty` for an empty list, which is how the rollback texts come to read "none"; {"a",
// "b"} with ", " gives "a, b".
std::string join(const std::vector<std::string>& texts, std::string_view separator,
                 std::string_view empty = "") {
  if (texts.empty()) return std::string(empty);
  std::string out;
  for (const auto& t : texts) {
    // The test is on the text built so far, not on the position, so empty strings at the front add
    // no separator.
    if (!out.empty()) out += separator;
    out += t;
  }
  return out;
}

// Changes the context in place: the text blocks, the section type and container id, and each
// item's content, ids and name. An absent document name stays absent.
void mask_context(RetrievalContext& context) {
  const auto mask = [](std::string& s) { s = core::redact_inline_image_data(s); };
  for (auto& text : context.context_blocks) mask(text);
  for (auto& section : context.sources) {
    mask(section.source_type);
    mask(section.container_id);
    for (auto& item : section.items) {
      mask(item.content);
      mask(item.document_id);
      mask(item.id);
      if (item.document_name) mask(*item.document_name);
    }
  }
}

}  // namespace

// ---- retrieval

RetrievalContext failed_retrieval_context(const std::vector<std::string>& knowledge_base_ids,
                                          const std::vector<std::string>& memory_namespace_ids,
                                          std::string_view message) {
  // The message is trimmed first, so blank text counts as no message and gives the bare prefix.
  // Text that already starts with the prefix is kept as it is, so wrapping a failure twice does
  // not double it; "timeout" becomes "检索失败：timeout".
  const std::string_view trimmed = base::unicode::trim_white_space(message);
  std::string entry;
  if (trimmed.empty()) {
    entry = kFailedPrefix;
  } else if (trimmed.starts_with(kFailedPrefix)) {
    entry = trimmed;
  } else {
    entry = std::string(kFailedPrefix) + "：" + std::string(trimmed);
  }
  RetrievalContext context;
  // Every requested id gets its own error entry with the same text, knowledge bases first. With no
  // ids the context comes back without errors.
  for (const auto& id : knowledge_base_ids) context.errors.push_back({"knowledge", id, entry});
  for (const auto& id : memory_namespace_ids) context.errors.push_back({"memory", id, entry});
  return context;
}

// Runs the retrieval on a worker thread while this thread waits in short steps, and ends as done,
// timed out or stopped. Each of these yields a context and sends the event; failures are reported
// inside the context, and `cancelled` is set for a stop alone.
TurnRetrievalResult collect_rag_context(const AppHandle& app, TurnRetrieval& retrieval,
                                        const TurnRetrievalInput& input) {
  TurnRetrievalResult result;
  RetrievalRequest request{input.knowledge_base_ids, input.memory_namespace_ids, input.query, 5};
  std::promise<RetrievalContext> promise;
  auto future = promise.get_future();
  // Stays empty when the flag is already raised: no thread starts, the loop below is skipped, and
  // `end` keeps its initial value Stopped.
  std::optional<std::jthread> worker;
  if (!flag_set(input.cancel)) {
    // The promise is moved into the lambda, which is why the lambda is mutable. `request` and
    // `retrieval` are captured by reference, so the thread has to be joined before this function
    // returns.
    worker.emplace(
        [&retrieval, &request, promise = std::move(promise)](std::stop_token stop) mutable {
          // An exception leaving a thread's function would end the process, so it is stored in the
          // promise and thrown again by `future.get()` on the calling thread.
          try {
            promise.set_value(retrieval.run_retrieval(request, stop));
          } catch (...) {
            promise.set_exception(std::current_exception());
          }
        });
  }
  const auto deadline = std::chrono::steady_clock::now() + input.time_limit;
  enum class End { Done, TimedOut, Stopped } end = End::Stopped;
  while (worker) {
    // Looked at before the deadline, so a turn that is both cancelled and out of time is reported
    // as stopped.
    if (flag_set(input.cancel)) {
      end = End::Stopped;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      end = End::TimedOut;
      break;
    }
    // Wakes at the next poll or at the deadline, whichever comes first: with 30 ms left and a
    // longer poll interval it waits 30 ms, so the limit is not overrun by a whole poll.
    if (future.wait_until(std::min(deadline, now + kCancelPollInterval)) ==
        std::future_status::ready) {
      // The flag is read once more because it may have been raised during the wait; an answer that
      // arrives after a cancel is dropped.
      end = flag_set(input.cancel) ? End::Stopped : End::Done;
      break;
    }
  }
  // An abandoned retrieval is asked to stop; its answer is not used.
  if (worker) worker->request_stop();
  switch (end) {
    case End::Done:
      // `get` throws whatever the retrieval threw, and that becomes a failed context with the
      // exception's text, so a failing retrieval does not fail the turn here.
      try {
        result.context = future.get();
      } catch (const std::exception& e) {
        result.context = failed_retrieval_context(input.knowledge_base_ids,
                                                  input.memory_namespace_ids, e.what());
      }
      break;
    case End::TimedOut: {
      // Whole seconds, rounded down, for the log and the message: a limit of 1500 ms is shown as
      // 1.
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(input.time_limit).count();
      base::log::warn(kMessageStreamingLogTarget, "RAG context collection timed out after {}s",
                      secs);
      // A caller can supply the context to use on a timeout; it then replaces the generated
      // failure entries altogether.
      if (input.timeout_context) {
        result.context = *input.timeout_context;
        break;
      }
      result.context =
          failed_retrieval_context(input.knowledge_base_ids, input.memory_namespace_ids,
                                   fmt::format("检索超时，已超过 {} 秒", secs));
      break;
    }
    case End::Stopped:
      result.context = failed_retrieval_context(input.knowledge_base_ids,
                                                input.memory_namespace_ids, "已停止生成");
      result.cancelled = true;
      break;
  }
  // Joins the worker, which still refers to `request` and `retrieval`. The function goes on only
  // after `run_retrieval` has returned, so how soon a timeout or a stop takes effect depends on
  // how quickly that call heeds its stop token.
  worker.reset();
  // Done before the event takes its copy, so the event and the returned result carry the same
  // redacted texts.
  mask_context(result.context);
  RagContextRetrieved event;
  event.conversation_id = input.conversation_id;
  event.message_id = input.message_id;
  event.stream_id = input.stream_id;
  event.context = result.context;
  event.diagnostics = input.diagnostics;
  emit_rag_context_retrieved(app, event);
  return result;
}

// Splits the sections into two tagged JSON blocks, knowledge before memory, keeping the order
// within each. A group without sections gets no block, so no sections at all give an empty string.
std::string build_retrieval_context_blocks(const std::vector<RetrievalSection>& sections) {
  std::vector<RetrievalSection> knowledge;
  std::vector<RetrievalSection> memory;
  // Only the exact type "knowledge" goes to the first group; any other source type lands in the
  // memory block.
  for (const auto& s : sections) (s.source_type == "knowledge" ? knowledge : memory).push_back(s);
  std::string out;
  if (!knowledge.empty()) {
    out += "<knowledge-retrieval status=\"done\" data-tarsk=\"1\">\n";
    out += base::json::compact(retrieval_sections_json(knowledge));
    out += "\n</knowledge-retrieval>\n\n";
  }
  if (!memory.empty()) {
    out += "<memory-retrieval status=\"done\" data-tarsk=\"1\">\n";
    out += base::json::compact(retrieval_sections_json(memory));
    out += "\n</memory-retrieval>\n\n";
  }
  return out;
}

// ---- configuration helpers

std::optional<std::uint64_t> compute_input_budget(std::optional<std::uint32_t> context_window,
                                                  std::optional<std::uint32_t> output_limit,
                                                  std::uint64_t tool_tokens) {
  // Without both limits there is no budget, which is different from a budget of 0: callers treat
  // none as unknown.
  if (!context_window || !output_limit) return std::nullopt;
  const std::uint64_t window = *context_window;
  // A fiftieth of the window is held back, within 512 to 8192 tokens. A window of 128000 reserves
  // 2560; with 4096 for output and 1000 for tools the budget is 128000 - 4096 - 1000 - 2560 =
  // 120344. A window of 16000 would give 320 and is raised to 512.
  const std::uint64_t reserve = std::clamp<std::uint64_t>(window / 50, 512, 8192);
  // The values are unsigned, so a plain subtraction would wrap to a huge budget; a window of 4096
  // with an output limit of 8192 gives 0 instead.
  const auto minus = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  return minus(minus(minus(window, *output_limit), tool_tokens), reserve);
}

// Counts the unbroken run of system messages at the front; a system message after the first other
// role is not included.
std::uint64_t leading_system_count(const std::vector<core::ChatMessage>& messages) {
  std::uint64_t count = 0;
  for (const auto& m : messages) {
    if (m.role != "system") break;
    ++count;
  }
  return count;
}

std::string prompt_preview(std::string_view text) {
  if (text.size() <= 80) return std::string(text);
  // The limit is 80 bytes, not characters. The cut moves back over UTF-8 continuation bytes so
  // that no character is split: in text of three-byte characters byte 80 is the last byte of the
  // 27th, so the cut moves to 78 and 26 whole characters remain.
  std::size_t cut = 80;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

std::string_view context_strategy_debug_name(core::ContextStrategy strategy) {
  switch (strategy) {
    case core::ContextStrategy::smart_summary:
      return "SmartSummary";
    case core::ContextStrategy::raw_truncate:
      return "RawTruncate";
    case core::ContextStrategy::raw_strict:
      return "RawStrict";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new strategy is not handled.
  return "RawTruncate";
}

// ---- attachment input

base::json::ReadResult<std::vector<core::AttachmentInput>> read_attachment_inputs(
    const Json& value) {
  // The order matters: the reader passes a field's index in this table, and the switch below maps
  // 0 to 3 onto the members. A field added or moved here needs the same change there.
  static constexpr base::json::Field kFields[] = {
      {"file_name", true}, {"file_type", true}, {"file_size", true}, {"data", true}};
  static constexpr base::json::RecordShape kShape{
      .name = "AttachmentInput", .fields = kFields, .positional = true, .min_elements = 4};
  return base::json::read_list(
      value, [](const Json& element) -> base::json::ReadResult<core::AttachmentInput> {
        core::AttachmentInput input;
        auto read = base::json::read_record(
            element, kShape, [&](std::size_t field, const Json& v) -> base::json::ReadResult<void> {
              switch (field) {
                case 0:
                  return base::json::assign(input.file_name, v, base::json::read_string);
                case 1:
                  return base::json::assign(input.file_type, v, base::json::read_string);
                case 2:
                  return base::json::assign(input.file_size, v, base::json::read_u64);
                // Index 3, the data, falls to the default, so a fifth field without its own case
                // would overwrite the data.
                default:
                  return base::json::assign(input.data, v, base::json::read_string);
              }
            });
        if (!read) return std::unexpected(std::move(read).error());
        return input;
      });
}

// ---- storing the user message

std::expected<std::vector<core::Attachment>, std::string> persist_message_attachments(
    const core::DbPool& db, std::string_view conversation_id,
    const std::vector<core::AttachmentInput>& inputs) {
  if (auto dirs = core::ensure_documents_dirs(); !dirs)
    return std::unexpected(dirs.error().display());
  auto root = core::documents_root();
  if (!root) return std::unexpected(root.error().display());
  // Held until the function returns, so storing the files, ending the transaction and cleaning up
  // after a failure all happen under one lock.
  const auto lock = core::acquire_stored_file_lock();
  auto conn = db.acquire();
  if (!conn) return std::unexpected(conn.error().display());
  // An immediate transaction takes SQLite's write lock at the start, so a busy database is
  // reported here, before any attachment is stored.
  auto tx = base::sqlite::Transaction::begin_immediate(**conn);
  if (!tx) return std::unexpected(core::CoreError(tx.error()).display());
  // Filled during storing and read by the cleanup: files on disk are not undone by a database
  // rollback, so they have to be tracked separately.
  std::vector<std::string> written;
  auto stored =
      core::persist_attachment_file(**conn, *root, inputs, std::string(conversation_id), written);
  core::Result<void> rollback;
  // A placeholder value; both branches below set it before it is used.
  core::CoreError step_error = core::CoreError::io("");
  if (stored) {
    auto committed = tx->commit();
    // The one successful way out. Everything after this point handles a failed store or a failed
    // commit.
    if (committed) return std::move(*stored);
    step_error = core::CoreError(committed.error());
  } else {
    step_error = stored.error();
    auto rolled = tx->rollback();
    if (!rolled) rollback = std::unexpected(core::CoreError(rolled.error()));
  }
  // Runs after the rollback, so the check for claimed files no longer sees the rows of this
  // transaction. Its own failure is joined to the first error rather than replacing it.
  const auto cleanup = core::remove_unclaimed_attachment_files(**conn, *root, written);
  return std::unexpected(core::combine_rollback_errors(step_error, rollback, cleanup).display());
}

std::vector<std::string> release_message_attachment_files(
    const core::DbPool& db, const std::vector<core::Attachment>& list) {
  std::vector<std::string> ids;
  // Attachments without an id are skipped, and the ids are then sorted and made unique, so that
  // each reference is removed once: "b", "a", "", "b" becomes "a", "b".
  for (const auto& a : list) {
    if (!a.id.empty()) ids.push_back(a.id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::string> errors;
  if (ids.empty()) return errors;
  // Obtained once for the whole list, but a failure is reported inside the loop, so the caller
  // gets one text for each attachment that was not cleaned.
  auto root = core::documents_root();
  auto conn = db.acquire();
  for (const auto& id : ids) {
    if (!root) {
      errors.push_back(
          fmt::format("failed to clean attachment {}: {}", id, root.error().display()));
      continue;
    }
    if (!conn) {
      errors.push_back(
          fmt::format("failed to clean attachment {}: {}", id, conn.error().display()));
      continue;
    }
    // Taken anew for each id, so other users of stored files can get in between two removals. A
    // failed removal is noted and the loop goes on with the next id.
    const auto lock = core::acquire_stored_file_lock();
    if (auto removed = core::remove_stored_file_reference(**conn, *root, id); !removed) {
      errors.push_back(fmt::format("failed to clean attachment {}: {}", id, removed.error()));
    }
  }
  return errors;
}

// An empty rollback list reads "rollback errors: none", which tells the reader that the undoing
// succeeded.
std::string send_failure_text(std::string_view message_id, std::string_view step,
                              std::string_view error, const std::vector<std::string>& rollback) {
  return fmt::format("Message {} {}: {}; rollback errors: {}", message_id, step, error,
                     join(rollback, ", ", "none"));
}

// Removes a stored message and gives back its attachments; the rollback
// texts.
std::vector<std::string> remove_persisted_message(const core::DbPool& db,
                                                  const core::Message& message) {
  auto conn = db.acquire();
  core::Result<void> removed = conn ? core::delete_message_record(**conn, message.id)
                                    : core::Result<void>(std::unexpected(conn.error()));
  // The attachments are released only after the row is gone. If the row could not be deleted it
  // still refers to its files, so they are kept and the text says so.
  if (!removed) {
    return {fmt::format("failed to remove message {}; attachments were retained: {}", message.id,
                        removed.error().display())};
  }
  return release_message_attachment_files(db, message.attachments);
}

namespace {

// The extraction of the text whose URIs became the placeholders.
core::InlineImageExtraction placeholder_extraction(const core::InlineImageExtraction& original,
                                                   const std::vector<std::string>& placeholders,
                                                   std::string rewritten) {
  core::InlineImageExtraction out;
  out.text = std::move(rewritten);
  out.images = original.images;
  // The sum of the length changes so far, signed because a placeholder is usually shorter than the
  // URI it replaces. It moves each old range to its place in the rewritten text, which requires
  // ranges in ascending order and a placeholder for each.
  std::int64_t shift = 0;
  for (std::size_t i = 0; i < original.ranges.size(); ++i) {
    const auto& r = original.ranges[i];
    // With 50-byte placeholders, URIs at 10 to 110 and 120 to 170 become 10 to 60 and 70 to 120:
    // the first replacement sets the shift to -50, and the second leaves it unchanged.
    const std::size_t start = static_cast<std::size_t>(static_cast<std::int64_t>(r.start) + shift);
    out.ranges.push_back({start, start + placeholders[i].size()});
    shift += static_cast<std::int64_t>(placeholders[i].size()) -
             static_cast<std::int64_t>(r.end - r.start);
  }
  return out;
}

// Message text that is ready to store: image data has been swapped for placeholders, and `media`
// keeps the images with ranges that fit this new text.
struct CheckedText {
  std::string text;
  std::optional<core::InlineImageExtraction> media;  // with the placeholders
};

core::Result<CheckedText> check_inline_images(std::string_view content) {
  auto checked = TRY(core::validate_inline_image_syntax(content));
  // No inline images were found: the text is kept unchanged and the empty `media` tells the later
  // steps that there is nothing to store.
  if (!checked) return CheckedText{std::string(content), std::nullopt};
  std::vector<std::string> placeholders;
  for (std::size_t i = 0; i < checked->images.size(); ++i) {
    // A new UUID for each image keeps the placeholders distinct even when the same picture occurs
    // twice in the text.
    placeholders.push_back(std::string(core::kPendingMediaUrlPrefix) + core::new_uuid());
  }
  auto rewritten = TRY(core::replace_inline_media_urls(*checked, placeholders));
  // `rewritten` is passed as a copy because the next line still needs it for the result.
  auto media = placeholder_extraction(*checked, placeholders, rewritten);
  return CheckedText{std::move(rewritten), std::move(media)};
}

// New user and system messages never sort before what the conversation
// already holds: a reply is stamped one second after its user message, so
// a message sent within that second is moved up to the latest time.
void keep_message_order(base::sqlite::Connection& conn, core::Message& message) {
  if (auto moved = core::raise_created_at_to_latest(conn, message.conversation_id, message.id);
      moved && *moved) {
    // The time was changed in the database, so the copy in memory is brought up to date. Errors of
    // either call are passed over: the message then keeps the time it had, and sending goes on.
    if (auto reread = core::get_message(conn, message.id)) message.created_at = reread->created_at;
  }
}

// Finishes a new row: its inline images stored, and no inline data left.
std::expected<core::Message, std::string> store_new_message_media(
    const core::DbPool& db, core::Message message,
    const std::optional<core::InlineImageExtraction>& media) {
  // The row already exists with placeholder text at this point, so any failure in this function
  // has to remove the row and its attachments again.
  if (media) {
    auto root = core::documents_root();
    auto conn = db.acquire();
    // Holds an error until one of the three branches replaces it, so that a missing folder, a
    // missing connection and a failed store share one rollback.
    core::Result<core::Message> stored = std::unexpected(core::CoreError::io("no connection"));
    if (!root) {
      stored = std::unexpected(root.error());
    } else if (!conn) {
      stored = std::unexpected(conn.error());
    } else {
      stored = core::persist_message_inline_media(**conn, *root, message.id, *media);
    }
    if (!stored) {
      const auto rollback = remove_persisted_message(db, message);
      return std::unexpected(send_failure_text(message.id, "inline media persistence failed",
                                               stored.error().display(), rollback));
    }
    // From here on the stored version counts, the one with its images persisted, and it is what
    // callers return to the interface.
    message = std::move(*stored);
  }
  // Applied to messages without images too: it is the last check before the message leaves this
  // function, and a message that fails it is removed.
  if (auto clean = core::ensure_no_inline_media(message); !clean) {
    const auto rollback = remove_persisted_message(db, message);
    return std::unexpected(
        send_failure_text(message.id, "IPC validation failed", clean.error(), rollback));
  }
  return message;
}

std::expected<core::Message, std::string> create_user_or_system_message(
    const core::DbPool& db, std::string_view conversation_id, core::MessageRole role,
    std::string_view text, const std::vector<core::Attachment>& attachments) {
  auto conn = db.acquire();
  if (!conn) return std::unexpected(conn.error().display());
  auto created =
      core::create_message(**conn, conversation_id, role, text, attachments, std::nullopt, 0);
  if (!created) return std::unexpected(created.error().display());
  keep_message_order(**conn, *created);
  return std::move(*created);
}

}  // namespace

// Checks the text, stores the attachments, creates the row, stores the inline images and finally
// raises the message count. The order keeps the undoing simple: rejected text has written nothing,
// and as the count comes last, no failure in here has to lower it.
std::expected<core::Message, std::string> persist_user_message(
    AppState& state, std::string_view conversation_id, std::string_view content,
    const std::vector<core::AttachmentInput>& attachments) {
  auto checked = check_inline_images(content);
  if (!checked) {
    return std::unexpected("Message content rejected before persistence: " +
                           checked.error().display());
  }
  auto stored_attachments = persist_message_attachments(state.db, conversation_id, attachments);
  if (!stored_attachments) return std::unexpected(stored_attachments.error());
  auto created = create_user_or_system_message(state.db, conversation_id, core::MessageRole::user,
                                               checked->text, *stored_attachments);
  // No row exists yet, so giving back the attachments is the whole rollback.
  if (!created) {
    const auto rollback = release_message_attachment_files(state.db, *stored_attachments);
    return std::unexpected(
        fmt::format("Message creation failed: {}; attachment rollback errors: {}", created.error(),
                    join(rollback, ", ", "none")));
  }
  auto message = store_new_message_media(state.db, std::move(*created), checked->media);
  // `store_new_message_media` has already removed the message and its attachments on failure;
  // doing so again here would repeat the rollback.
  if (!message) return std::unexpected(message.error());
  auto conn = state.db.acquire();
  auto counted = conn ? core::increment_message_count(**conn, conversation_id)
                      : core::Result<std::int64_t>(std::unexpected(conn.error()));
  if (!counted) {
    const auto rollback = remove_persisted_message(state.db, *message);
    return std::unexpected(send_failure_text(message->id, "message-count update failed",
                                             counted.error().display(), rollback));
  }
  return message;
}

ArgResult<std::optional<std::vector<std::string>>> optional_ids(CommandContext& ctx,
                                                                std::string_view key) {
  return ctx.read_optional(key, base::json::read_string_list);
}

ArgResult<TurnHandles> command_turn_handles(CommandContext& ctx) {
  TurnHandles handles;
  handles.registry = TRY(ctx.state<providers::ProviderRegistry>("registry"));
  handles.services = TRY(ctx.state<TurnServices>("services"));
  handles.runner = TRY(ctx.state<ReplyTaskRunner>("runner"));
  // Unlike the three handles above, the journal is not checked with TRY, so this line does not
  // turn a missing one into a command error.
  handles.journal = managed<ReplyJournal>(ctx.app());
  return handles;
}

base::json::ReadResult<core::MultiModelContinuationMode> read_history_mode(const Json& value) {
  return base::json::read_enum<core::MultiModelContinuationMode>(
      value, core::kMultiModelContinuationModeNames);
}

namespace {

// Reads every argument before changing anything, then claims the conversation, stores the user
// message and starts the preparation of the reply. An early return after the claims lets the two
// guards drop, which frees the conversation again.
CommandResult send_message(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  TurnHandles handles = TRY(command_turn_handles(ctx));
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  const std::string stream_id = TRY(ctx.string("streamId"));
  const auto history_mode = TRY(ctx.read_optional("historyMode", read_history_mode));
  const std::string content = TRY(ctx.string("content"));
  const auto content_prefix = TRY(ctx.optional_string("contentPrefix"));
  const auto attachments = TRY(ctx.read("attachments", read_attachment_inputs));
  auto mcp_ids = TRY(optional_ids(ctx, "enabledMcpServerIds"));
  const auto thinking_budget = TRY(ctx.optional_u32("thinkingBudget"));
  const auto thinking_level = TRY(ctx.optional_string("thinkingLevel"));
  auto knowledge_ids = TRY(optional_ids(ctx, "enabledKnowledgeBaseIds"));
  auto memory_ids = TRY(optional_ids(ctx, "enabledMemoryNamespaceIds"));

  // Multi-model runs have a registry of their own, which may be absent, so they need this separate
  // busy check with the same text.
  if (state->multi_model_runs && state->multi_model_runs->has_active_run(conversation_id)) {
    return std::unexpected(CommandError(std::string(kConversationBusyText)));
  }
  TRY(core::require_conversation(state->db, conversation_id));
  // A server that is not there would give the turn no tools, unsaid.
  if (mcp_ids) {
    for (const auto& id : *mcp_ids) TRY(core::get_mcp_server(state->db, id));
  }
  // The stream id serves as the run id as well: `update_streaming_run` compares the entry's run id
  // with the stream id and would ignore the reply's text if they differed.
  auto run = begin_conversation_run(state, conversation_id, stream_id, stream_id,
                                    ConversationRunMode::chat);
  if (!run) return std::unexpected(CommandError(run.error()));
  CancelFlag cancel = new_cancel_flag();
  auto stream = register_active_stream(state, conversation_id, stream_id, cancel, false);
  // Dropping `run` here removes its entry silently, since the interface has not yet been told of
  // it.
  if (!stream) return std::unexpected(CommandError(stream.error()));
  // Comes after both claims, so a refused send is not announced. From here on, removing the entry
  // through the guard is announced too.
  announce_conversation_run(ctx.app(), *state, *run);

  // Tested before the user message is stored, so a refusal leaves no row or attachment behind.
  if (content_prefix && core::find_data_image_uri(*content_prefix)) {
    return std::unexpected(CommandError("Assistant content prefix contains inline image data"));
  }
  auto message = persist_user_message(*state, conversation_id, content, attachments);
  if (!message) return std::unexpected(CommandError(message.error()));

  ReplyPreparation prepare;
  prepare.app = ctx.app();
  prepare.state = state;
  prepare.handles = std::move(handles);
  // A copy, because `message` is needed again below for the rollback and for the command's result.
  prepare.user = *message;
  prepare.stream_id = stream_id;
  prepare.content_prefix = content_prefix;
  prepare.mcp_server_ids = std::move(mcp_ids);
  prepare.knowledge_base_ids = std::move(knowledge_ids);
  prepare.memory_namespace_ids = std::move(memory_ids);
  prepare.thinking_level = thinking_level;
  prepare.thinking_budget = thinking_budget;
  prepare.mode = history_mode.value_or(core::MultiModelContinuationMode::selected);
  prepare.cancel = cancel;
  // The stream registration and the run guard move into the preparation, which owns them from now
  // on; the moved-from objects here no longer stand for the claims.
  prepare.stream = std::move(*stream);
  prepare.run = std::move(*run);
  prepare.title_on_first_exchange = true;
  auto prepared = prepare_reply(std::move(prepare), kSendTurn);
  // Unlike the rollbacks inside `persist_user_message`, this one also has to lower the message
  // count, because the message was stored and counted completely.
  if (!prepared) {
    std::vector<std::string> rollback;
    auto conn = state->db.acquire();
    core::Result<void> removed = conn ? core::delete_message_record(**conn, message->id)
                                      : core::Result<void>(std::unexpected(conn.error()));
    // With the row still present, its count and attachments remain correct, so neither is touched.
    if (!removed) {
      rollback.push_back(
          fmt::format("failed to remove message {}; count and attachments were "
                      "retained: {}",
                      message->id, removed.error().display()));
    } else {
      // Failing to restore the count does not stop the attachments from being released; both kinds
      // of error are collected.
      if (auto restored = core::decrement_message_count(**conn, conversation_id); !restored) {
        rollback.push_back("failed to restore conversation message count: " +
                           restored.error().display());
      }
      for (auto& text : release_message_attachment_files(state->db, message->attachments)) {
        rollback.push_back(std::move(text));
      }
    }
    return std::unexpected(CommandError(
        send_failure_text(message->id, "send preparation failed", prepared.error(), rollback)));
  }
  // The result is the stored user message; the reply's text is not part of it.
  return core::message_to_json(*message);
}

// Stores a system message without claiming a run, so it is not refused while a reply is being
// generated. It starts no reply, has no attachments and leaves the message count alone.
CommandResult send_system_message(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  const std::string content = TRY(ctx.string("content"));
  TRY(core::require_conversation(state->db, conversation_id));
  auto checked = check_inline_images(content);
  if (!checked) {
    return std::unexpected(CommandError("System message content rejected before persistence: " +
                                        checked.error().display()));
  }
  auto created = create_user_or_system_message(state->db, conversation_id,
                                               core::MessageRole::system, checked->text, {});
  if (!created) return std::unexpected(CommandError(created.error()));
  auto message = store_new_message_media(state->db, std::move(*created), checked->media);
  if (!message) return std::unexpected(CommandError(message.error()));
  return core::message_to_json(*message);
}

// Works out what the next turn would send by taking the history through the summary, the message
// limit and the budget in turn, and reports what each stage leaves out.
CommandResult get_context_usage(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  // Not wrapped in TRY: without the services the tools are collected with a null source and the
  // usage is still reported.
  auto services = ctx.state<TurnServices>("services");
  const std::string id = TRY(ctx.string("conversationId"));
  const core::DbPool& db = state->db;
  core::Conversation conversation;
  std::vector<core::Message> rows;
  std::optional<core::ConversationSummaryRow> summary;
  {
    // The block gives the connection back before the helpers below, which take the pool itself,
    // are called.
    auto conn = TRY(db.acquire());
    conversation = TRY(core::get_conversation(*conn, id));
  }
  auto model = load_model_metadata(db, conversation.provider_id, conversation.model_id);
  if (!model) return std::unexpected(CommandError(model.error()));
  auto settings = core::load_settings(db);
  if (!settings) {
    return std::unexpected(
        CommandError("Failed to load app settings: " + settings.error().display()));
  }
  {
    auto conn = TRY(db.acquire());
    rows = TRY(core::list_context_messages(*conn, id));
    auto loaded = core::get_conversation_summary(*conn, id);
    if (!loaded) {
      return std::unexpected(
          CommandError("Failed to load context summary: " + loaded.error().display()));
    }
    summary = std::move(*loaded);
  }
  const core::ContextStrategy strategy =
      conversation.context_strategy_override.value_or(settings->default_context_strategy);
  const core::HistoryStart start =
      core::select_history_start(rows, strategy, summary, std::nullopt);
  // A summary counts only when it exists, applies to the chosen start and the strategy is smart
  // summary; otherwise an old stored summary must not show up in the result.
  const bool summary_used =
      summary && start.summary_applies && strategy == core::ContextStrategy::smart_summary;
  const auto window = *model ? (*model)->context_window : std::nullopt;
  const auto root = TRY(core::documents_root());
  core::DocumentOptions documents;
  documents.reading_enabled = settings->document_attachment_reading_enabled;
  documents.context_window = window;
  auto sent = core::build_history_messages(root, rows, start.index, rows.size(), documents,
                                           std::nullopt, std::nullopt);
  if (!sent) return std::unexpected(CommandError(sent.error()));
  // Where the history starts when only clearing is considered, not the summary. The messages from
  // here form the raw figure that the sent figure is compared with.
  const std::size_t raw_start = core::history_start_after_clear(rows, std::nullopt);
  std::vector<core::ChatMessage> raw_history = sent->messages;
  // With equal starts the second build would give the same messages, so the first one is reused.
  if (raw_start != start.index) {
    auto raw = core::build_history_messages(root, rows, raw_start, rows.size(), documents,
                                            std::nullopt, std::nullopt);
    if (!raw) return std::unexpected(CommandError(raw.error()));
    raw_history = std::move(raw->messages);
  }
  // Messages the summary stands for: 40 raw and 12 sent give 28. The size comparison keeps the
  // unsigned subtraction from wrapping.
  const std::uint64_t summarized = summary_used && raw_history.size() > sent->messages.size()
                                       ? raw_history.size() - sent->messages.size()
                                       : 0;
  std::vector<core::ChatMessage> limited = sent->messages;
  std::uint64_t limit_excluded = 0;
  // The strict strategy sends the history whole or not at all, so no message limit is applied to
  // it.
  if (strategy != core::ContextStrategy::raw_strict) {
    auto cut = core::apply_message_limit(sent->messages, conversation.context_message_limit,
                                         settings->default_context_count);
    limited = std::move(cut.messages);
    limit_excluded = cut.dropped;
  }
  std::vector<core::ChatMessage> prefix;
  auto prompt = resolve_system_prompt(db, conversation, *settings);
  if (!prompt) return std::unexpected(CommandError(prompt.error()));
  if (*prompt) prefix.push_back(core::text_message("system", **prompt));
  const std::optional<std::vector<std::string>> server_ids = conversation.enabled_mcp_server_ids;
  const TurnTools tools =
      collect_turn_tools(services ? (*services)->tools.get() : nullptr, server_ids, *model);
  const auto reserve = resolve_output_reserve(conversation, *model, *settings);
  const auto budget = compute_input_budget(window, reserve, estimate_tool_tokens(tools.tools));

  // The system prompt and the full history since the last clear, before the summary, the limit or
  // the budget take anything away.
  std::uint64_t raw_tokens = 0;
  for (const auto& m : prefix) raw_tokens += core::estimate_message_tokens(m);
  for (const auto& m : raw_history) raw_tokens += core::estimate_message_tokens(m);
  std::uint64_t sent_tokens = 0;
  std::uint64_t strategy_excluded = 0;
  std::optional<std::string> reason;
  bool overflow = false;
  if (strategy == core::ContextStrategy::raw_strict) {
    // An unknown budget counts as overflow, since it cannot be shown that the history fits. With a
    // budget of 1000, 1200 raw tokens overflow and the sent figure is 0; exactly 1000 still fits.
    overflow = !budget || raw_tokens > *budget;
    sent_tokens = overflow ? 0 : raw_tokens;
    if (overflow) {
      // When the budget is missing although the window is known, it was the output reserve that
      // could not be determined, hence the two separate reasons.
      reason = budget ? "input_budget_exceeded"
                      : (window ? "context_budget_unknown" : "context_window_unknown");
    }
  } else {
    auto plan = core::apply_context_strategy(
        prefix, limited,
        summary_used ? std::optional<std::string>(summary->summary_text) : std::nullopt, strategy,
        budget);
    if (!plan) return std::unexpected(CommandError(plan.error()));
    sent_tokens = plan->tokens_after;
    strategy_excluded = plan->omitted_count;
    reason = plan->reason;
    overflow = plan->budget_exceeded;
  }
  // On overflow the reason already set is kept, as it explains the failure. Otherwise a summary
  // takes precedence over the plan's reason, while the message limit is named only if there is no
  // other reason.
  if (!overflow) {
    if (summarized > 0) {
      reason = "smart_summary";
    } else if (limit_excluded > 0 && !reason) {
      reason = "message_limit";
    }
  }
  // Starts at the chosen history start, so with a summary in use only messages after the part it
  // covers are counted, and rows that are not countable are left out.
  std::uint32_t after_boundary = 0;
  for (std::size_t i = start.index; i < rows.size(); ++i) {
    if (core::is_countable_message(rows[i])) ++after_boundary;
  }
  // Caps large figures at the highest 32-bit value instead of letting them wrap.
  const auto u32 = [](std::uint64_t v) { return std::min<std::uint64_t>(v, UINT32_MAX); };
  // Indexed by the strategy's numeric value, so the names must stay in the order of the
  // enumerators.
  static constexpr std::string_view kStrategyNames[] = {"smart_summary", "raw_truncate",
                                                        "raw_strict"};
  Json out = Json::object();
  out["used_tokens"] = u32(sent_tokens);
  out["context_window"] = window ? Json(*window) : Json();
  // Null means that the budget is unknown, whereas 0 means that the reserves use up the whole
  // window.
  out["threshold_tokens"] = budget ? Json(*budget) : Json();
  out["has_summary"] = summary_used;
  out["compressed_until_message_id"] = summary_used && summary->compressed_until_message_id
                                           ? Json(*summary->compressed_until_message_id)
                                           : Json();
  out["messages_after_boundary"] = after_boundary;
  out["effective_strategy"] = kStrategyNames[static_cast<int>(strategy)];
  out["raw_tokens"] = u32(raw_tokens);
  out["sent_tokens"] = u32(sent_tokens);
  // The three stages follow one another, so no message is counted twice: 28 summarized, 5 cut by
  // the limit and 3 by the strategy give 36. Under the strict strategy all three are 0, even on
  // overflow.
  out["excluded_message_count"] = u32(summarized + strategy_excluded + limit_excluded);
  out["exclusion_reason"] = reason ? Json(*reason) : Json();
  out["overflow"] = overflow;
  return out;
}

}  // namespace

// The handlers are local to this file, so a new command can be reached from outside only once it
// is listed here.
std::vector<CommandSpec> message_streaming_commands() {
  return {
      task_command("send_message", send_message),
      task_command("send_system_message", send_system_message),
      task_command("get_context_usage", get_context_usage),
  };
}

}  // namespace tarsk::app
