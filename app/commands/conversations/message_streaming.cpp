/*
 * Stores new user and system messages, prepares the model request that answers a user message, and
 * reports how much of the context window a conversation uses. A send registers the run and its
 * stream, writes attachments, row, inline media and message count, then gathers prompt, retrieval
 * results, history and tools into a task for the reply runner. Each stage knows how to undo the
 * earlier ones, so a failed preparation takes the stored message back. A user's cancel during
 * preparation is not a failure: the message stays and a stopped reply is stored.
 */
#include "app/commands/conversations/message_streaming.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <thread>

#include "app/commands/conversations/auto_compression.hpp"
#include "app/commands/conversations/conversation_runs.hpp"
#include "app/commands/conversations/reply_stream_task.hpp"
#include "app/commands/conversations/stream_consumption.hpp"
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
constexpr std::string_view kLogTarget = "tarsk_lib::commands::conversations";
constexpr std::string_view kFailedPrefix = "检索失败";

// A missing flag counts as not cancelled, so callers can pass an empty CancelFlag.
bool flag_set(const CancelFlag& flag) { return flag && flag->load(); }

// The separator goes in once the result holds text, so empty strings at the start leave no stray
// separator. The empty argument replaces the result when the list has no entries, which is how the
// rollback texts come to read "none".
std::string join(const std::vector<std::string>& texts, std::string_view separator,
                 std::string_view empty = "") {
  if (texts.empty()) return std::string(empty);
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += separator;
    out += t;
  }
  return out;
}

// Rewrites the strings in place so that inline image data from retrieved documents reaches neither
// the event, the prompt nor the stored reply. It has to run before the context is copied anywhere.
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
  // Puts the failure prefix on the text exactly once. An empty or blank message becomes the prefix
  // alone, "timeout" becomes "检索失败：timeout", and a text that already starts with the prefix is
  // kept as it is.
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
  // Each requested source gets its own error entry with the same text, so the receiver can mark
  // them one by one. With no ids in either list the context comes back without errors.
  for (const auto& id : knowledge_base_ids) context.errors.push_back({"knowledge", id, entry});
  for (const auto& id : memory_namespace_ids) context.errors.push_back({"memory", id, entry});
  return context;
}

// Runs the retrieval on a worker thread while this thread watches for the result, the time limit
// and the cancel flag. Whatever the ending, the caller gets a context and one event goes out;
// failures travel as error entries inside the context, and a cancel also sets the cancelled mark.
TurnRetrievalResult collect_rag_context(const AppHandle& app, TurnRetrieval& retrieval,
                                        const TurnRetrievalInput& input) {
  TurnRetrievalResult result;
  RetrievalRequest request{input.knowledge_base_ids, input.memory_namespace_ids, input.query, 5};
  std::promise<RetrievalContext> promise;
  auto future = promise.get_future();
  // The worker stays empty when the turn was cancelled beforehand. The loop below is then skipped
  // and end keeps its starting value, Stopped, so that case takes the same path as a later cancel.
  std::optional<std::jthread> worker;
  if (!flag_set(input.cancel)) {
    worker.emplace(
        [&retrieval, &request, promise = std::move(promise)](std::stop_token stop) mutable {
          // An exception must not leave the thread function, since that would end the process. It
          // is stored in the promise and comes out again at future.get() on the waiting thread.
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
    if (flag_set(input.cancel)) {
      end = End::Stopped;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      end = End::TimedOut;
      break;
    }
    // Waits in short slices, because a cancel flag cannot wake a future. Taking the earlier of the
    // deadline and the next poll keeps the last slice from running past the limit: with 30 ms left
    // and a longer poll interval, it waits 30 ms.
    if (future.wait_until(std::min(deadline, now + kCancelPollInterval)) ==
        std::future_status::ready) {
      // A cancel that arrives together with the answer wins, so a stopped turn does not carry on
      // with a finished retrieval.
      end = flag_set(input.cancel) ? End::Stopped : End::Done;
      break;
    }
  }
  // An abandoned retrieval is asked to stop; its answer is not used.
  if (worker) worker->request_stop();
  switch (end) {
    case End::Done:
      try {
        // Rethrows what the worker caught. The exception text is turned into error entries, so a
        // failed retrieval does not stop the turn.
        result.context = future.get();
      } catch (const std::exception& e) {
        result.context = failed_retrieval_context(input.knowledge_base_ids,
                                                  input.memory_namespace_ids, e.what());
      }
      break;
    case End::TimedOut: {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(input.time_limit).count();
      base::log::warn(kLogTarget, "RAG context collection timed out after {}s", secs);
      // The caller can supply the context to use on a timeout; without one, every requested source
      // gets an entry that names the limit in whole seconds. A timeout leaves cancelled unset, so
      // the turn goes on without the retrieved material.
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
  // Joins the thread before the locals go away, since it holds references to request and
  // retrieval. After a timeout or a cancel this waits until run_retrieval returns, so an
  // implementation has to honour the stop token for the limit to be felt by the user.
  worker.reset();
  // Masking comes before the event is filled, so the event and the returned result carry the same
  // redacted text.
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

// Sorts the sections into two tagged blocks that become part of the reply's text, knowledge first.
// A source type other than "knowledge" lands in the memory block. A group without sections writes
// no tag, so an empty list gives an empty string.
std::string build_retrieval_context_blocks(const std::vector<RetrievalSection>& sections) {
  std::vector<RetrievalSection> knowledge;
  std::vector<RetrievalSection> memory;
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
  // Without both the window and the output limit there is no sound number to give, and the result
  // is empty. Callers treat that as an unknown budget, which differs from a budget of zero.
  if (!context_window || !output_limit) return std::nullopt;
  const std::uint64_t window = *context_window;
  // Keeps two percent of the window as slack for estimation error, held between 512 and 8192
  // tokens. A window of 8192 would give 163 and is raised to 512; a window of 128000 gives 2560.
  const std::uint64_t reserve = std::clamp<std::uint64_t>(window / 50, 512, 8192);
  const auto minus = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  // Each subtraction stops at zero, because unsigned values would otherwise wrap to a huge budget.
  // With a window of 128000, an output limit of 4096 and 1000 tool tokens: 123904, then 122904,
  // then 120344 after the reserve of 2560.
  return minus(minus(minus(window, *output_limit), tool_tokens), reserve);
}

// Counts the unbroken run of system messages at the front. The roles system, system, user, system
// give 2, as a later system message belongs to the history.
std::uint64_t leading_system_count(const std::vector<core::ChatMessage>& messages) {
  std::uint64_t count = 0;
  for (const auto& m : messages) {
    if (m.role != "system") break;
    ++count;
  }
  return count;
}

// Shortens a prompt for the log to at most 80 bytes without splitting a UTF-8 character.
std::string prompt_preview(std::string_view text) {
  if (text.size() <= 80) return std::string(text);
  // Steps back while the byte at the cut is a continuation byte. With three-byte characters in an
  // 81-byte text, byte 80 is the last byte of a character that starts at 78, so the cut moves to
  // 78 and 26 whole characters remain.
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
  // Reached for a value outside the enum; the switch itself has no default, so a compiler can warn
  // when a new strategy is not handled.
  return "RawTruncate";
}

// ---- attachment input

base::json::ReadResult<std::vector<core::AttachmentInput>> read_attachment_inputs(
    const Json& value) {
  // The reader passes a field's position in this table to the callback below, whose switch relies
  // on it. Reordering or adding a field means changing both, and min_elements with them.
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
                default:
                  return base::json::assign(input.data, v, base::json::read_string);
              }
            });
        // A bad field rejects the whole attachment, so no half-filled input is handed on.
        if (!read) return std::unexpected(std::move(read).error());
        return input;
      });
}

// ---- storing the user message

std::expected<std::vector<core::Attachment>, std::string> persist_message_attachments(
    const core::DbPool& db, std::string_view conversation_id,
    const std::vector<core::AttachmentInput>& inputs) {
  // The directories are made before anything else, as the files are written below them while the
  // transaction is open.
  if (auto dirs = core::ensure_documents_dirs(); !dirs)
    return std::unexpected(dirs.error().display());
  auto root = core::documents_root();
  if (!root) return std::unexpected(root.error().display());
  // The file lock is taken before the transaction and held to the end, cleanup included. Another
  // holder of the lock therefore cannot touch stored files between the writing of a file and the
  // commit of the row that claims it.
  const auto lock = core::acquire_stored_file_lock();
  auto conn = db.acquire();
  if (!conn) return std::unexpected(conn.error().display());
  auto tx = base::sqlite::Transaction::begin_immediate(**conn);
  if (!tx) return std::unexpected(core::CoreError(tx.error()).display());
  // Collects what was put on disk. A database rollback undoes rows but not files, so the failure
  // path needs this list to find them.
  std::vector<std::string> written;
  auto stored =
      core::persist_attachment_file(**conn, *root, inputs, std::string(conversation_id), written);
  core::Result<void> rollback;
  // A placeholder value; both paths that reach the end of the function replace it with the real
  // error.
  core::CoreError step_error = core::CoreError::io("");
  if (stored) {
    auto committed = tx->commit();
    if (committed) return std::move(*stored);
    step_error = core::CoreError(committed.error());
  } else {
    step_error = stored.error();
    auto rolled = tx->rollback();
    if (!rolled) rollback = std::unexpected(core::CoreError(rolled.error()));
  }
  // Runs after the rollback, so that rows which are gone no longer claim the files. The returned
  // text joins the error of the step with those of the rollback and the cleanup, so a leftover
  // file is not hidden by the first error.
  const auto cleanup = core::remove_unclaimed_attachment_files(**conn, *root, written);
  return std::unexpected(core::combine_rollback_errors(step_error, rollback, cleanup).display());
}

std::vector<std::string> release_message_attachment_files(
    const core::DbPool& db, const std::vector<core::Attachment>& list) {
  // Gathers ids without blanks or repeats, since a message may list the same stored file twice and
  // its reference should be given up once. The ids a, b, a become a, b.
  std::vector<std::string> ids;
  for (const auto& a : list) {
    if (!a.id.empty()) ids.push_back(a.id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::string> errors;
  if (ids.empty()) return errors;
  auto root = core::documents_root();
  auto conn = db.acquire();
  // Carries on after a failure and collects one text per id, so one bad attachment does not keep
  // the others from being released. A missing root or connection is reported for each id as well.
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
    // The lock is taken anew for each id, which lets other file work in between two removals.
    const auto lock = core::acquire_stored_file_lock();
    if (auto removed = core::remove_stored_file_reference(**conn, *root, id); !removed) {
      errors.push_back(fmt::format("failed to clean attachment {}: {}", id, removed.error()));
    }
  }
  return errors;
}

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
  // The row goes first and the files after it. If the row cannot be deleted it still refers to its
  // attachments, so they are kept and the returned text says so.
  core::Result<void> removed = conn ? core::delete_message_record(**conn, message.id)
                                    : core::Result<void>(std::unexpected(conn.error()));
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
  // Running difference between the rewritten and the original text, which moves later ranges. It
  // needs the ranges in ascending order and one placeholder for each. With ranges 10-110 and
  // 120-220 and placeholders of 50 bytes, the first becomes 10-60, the shift is -50, and the
  // second becomes 70-120.
  std::int64_t shift = 0;
  for (std::size_t i = 0; i < original.ranges.size(); ++i) {
    const auto& r = original.ranges[i];
    // Computed in signed arithmetic because the shift is negative whenever a placeholder is
    // shorter than the data it replaces.
    const std::size_t start = static_cast<std::size_t>(static_cast<std::int64_t>(r.start) + shift);
    out.ranges.push_back({start, start + placeholders[i].size()});
    shift += static_cast<std::int64_t>(placeholders[i].size()) -
             static_cast<std::int64_t>(r.end - r.start);
  }
  return out;
}

// The text as it goes into the message row, with what is needed to store its images afterwards. An
// empty media member means that no inline image was found and the text is unchanged.
struct CheckedText {
  std::string text;
  std::optional<core::InlineImageExtraction> media;  // with the placeholders
};

// Validates the inline images and swaps each data URI for a unique pending URL before anything is
// stored. The row can then be created first, which gives the images a message id to belong to,
// without the raw data ever being written to it.
core::Result<CheckedText> check_inline_images(std::string_view content) {
  auto checked = TRY(core::validate_inline_image_syntax(content));
  if (!checked) return CheckedText{std::string(content), std::nullopt};
  std::vector<std::string> placeholders;
  for (std::size_t i = 0; i < checked->images.size(); ++i) {
    placeholders.push_back(std::string(core::kPendingMediaUrlPrefix) + core::new_uuid());
  }
  auto rewritten = TRY(core::replace_inline_media_urls(*checked, placeholders));
  auto media = placeholder_extraction(*checked, placeholders, rewritten);
  return CheckedText{std::move(rewritten), std::move(media)};
}

// New user and system messages never sort before what the conversation
// already holds: a reply is stamped one second after its user message, so
// a message sent within that second is moved up to the latest time.
void keep_message_order(base::sqlite::Connection& conn, core::Message& message) {
  // Two messages in the same second show the need: a user message at 100 gets its reply at 101,
  // and a new message also sent at 100 is moved to 101. In a conversation with no other message,
  // MAX gives NULL, the comparison does not hold and the row is left alone.
  const std::string sql =
      "UPDATE messages SET created_at = (SELECT MAX(created_at) FROM messages WHERE "
      "conversation_id = ?1 AND id <> ?2) WHERE id = ?2 AND created_at < (SELECT "
      "MAX(created_at) FROM messages WHERE conversation_id = ?1 AND id <> ?2)";
  if (conn.run(sql, message.conversation_id, message.id) && conn.changes() > 0) {
    // The copy in memory must follow the row, as the reply's time is later derived from this value
    // plus one.
    if (auto reread = core::get_message(conn, message.id)) message.created_at = reread->created_at;
  }
}

// Finishes a new row: its inline images stored, and no inline data left.
std::expected<core::Message, std::string> store_new_message_media(
    const core::DbPool& db, core::Message message,
    const std::optional<core::InlineImageExtraction>& media) {
  // Without media the storing step is skipped, but the check for leftover inline data below still
  // runs.
  if (media) {
    auto root = core::documents_root();
    auto conn = db.acquire();
    core::Result<core::Message> stored = std::unexpected(core::CoreError::io("no connection"));
    if (!root) {
      stored = std::unexpected(root.error());
    } else if (!conn) {
      stored = std::unexpected(conn.error());
    } else {
      stored = core::persist_message_inline_media(**conn, *root, message.id, *media);
    }
    if (!stored) {
      // The row already exists, so it has to be taken out again together with its attachments. The
      // conversation's message count is raised after this function in a send, which is why it is
      // not lowered here.
      const auto rollback = remove_persisted_message(db, message);
      return std::unexpected(send_failure_text(message.id, "inline media persistence failed",
                                               stored.error().display(), rollback));
    }
    message = std::move(*stored);
  }
  // A last check on the finished message, whichever way it came about. A message that still holds
  // inline data is removed and the send fails, so such data is not returned to the caller.
  if (auto clean = core::ensure_no_inline_media(message); !clean) {
    const auto rollback = remove_persisted_message(db, message);
    return std::unexpected(
        send_failure_text(message.id, "IPC validation failed", clean.error(), rollback));
  }
  return message;
}

// Creates the row and then settles its place in the conversation on the same connection. It leaves
// the attachments to the caller when it fails, as they were stored before this call.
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

namespace {

// ---- turn preparation

struct PrepareInput {
  // Everything a turn needs between the stored user message and the start of the reply. The stream
  // registration travels in here and is either released on an error or a cancel, or moved into the
  // reply task.
  AppHandle app;
  AppStatePtr state;
  std::shared_ptr<const providers::ProviderRegistry> registry;
  std::shared_ptr<TurnServices> services;
  std::shared_ptr<ReplyTaskRunner> runner;
  std::shared_ptr<ReplyJournal> journal;
  core::Message user;
  std::string stream_id;
  std::optional<std::string> content_prefix;
  std::optional<std::vector<std::string>> mcp_server_ids;
  std::optional<std::vector<std::string>> knowledge_base_ids;
  std::optional<std::vector<std::string>> memory_namespace_ids;
  std::optional<std::string> thinking_level;
  std::optional<std::uint32_t> thinking_budget;
  core::MultiModelContinuationMode mode = core::MultiModelContinuationMode::selected;
  CancelFlag cancel;
  ActiveStreamRegistration stream;
};

std::expected<std::optional<core::Model>, std::string> load_model_metadata(
    const core::DbPool& db, std::string_view provider_id, std::string_view model_id) {
  auto model = core::get_provider_model(db, provider_id, model_id);
  if (model) return std::optional<core::Model>(std::move(*model));
  // A model without stored metadata is allowed, and the turn goes on with unknown limits and
  // capabilities. Other database errors are passed on, because treating them as an unknown model
  // would silently drop the user's overrides.
  if (model.error().kind() == core::CoreError::Kind::NotFound) return std::optional<core::Model>();
  return std::unexpected(fmt::format("Failed to load model metadata for {}/{}: {}", provider_id,
                                     model_id, model.error().display()));
}

std::expected<std::optional<std::string>, std::string> resolve_system_prompt(
    const core::DbPool& db, const core::Conversation& conversation,
    const core::AppSettings& settings) {
  // The nearest setting wins: conversation, then its category, then the app default. An empty
  // string counts as not set at each level and falls through to the next one.
  if (conversation.system_prompt && !conversation.system_prompt->empty()) {
    return conversation.system_prompt;
  }
  if (conversation.category_id) {
    auto conn = db.acquire();
    auto categories =
        conn ? core::list_categories(**conn)
             : core::Result<std::vector<core::ConversationCategory>>(std::unexpected(conn.error()));
    if (!categories) {
      return std::unexpected("Failed to load conversation categories: " +
                             categories.error().display());
    }
    for (const auto& category : *categories) {
      if (category.id != *conversation.category_id) continue;
      if (category.system_prompt && !category.system_prompt->empty()) {
        return category.system_prompt;
      }
      // The category was found but has no prompt, so the search ends and the app default gets its
      // turn. A category id that matches nothing ends up there too.
      break;
    }
  }
  if (settings.default_system_prompt && !settings.default_system_prompt->empty()) {
    return settings.default_system_prompt;
  }
  return std::optional<std::string>();
}

bool can_call_tools(const std::optional<core::Model>& model) {
  // An unknown model is assumed to support tools; one with metadata has to list the capability.
  return !model || std::find(model->capabilities.begin(), model->capabilities.end(),
                             core::ModelCapability::FunctionCalling) != model->capabilities.end();
}

struct TurnTools {
  std::vector<std::string> server_ids;
  std::optional<std::vector<core::ChatTool>> tools;
};

TurnTools collect_turn_tools(const ToolServers* servers,
                             const std::optional<std::vector<std::string>>& ids,
                             const std::optional<core::Model>& model) {
  TurnTools out;
  // No ids and an empty list mean the same here: no servers and no tools.
  if (!ids || ids->empty()) return out;
  if (!can_call_tools(model)) {
    std::vector<std::string> quoted;
    for (const auto& id : *ids) quoted.push_back("\"" + id + "\"");
    base::log::info(kLogTarget,
                    "[mcp] Skipping tool injection: model does not support FunctionCalling "
                    "(mcp_ids=[{}])",
                    join(quoted, ", "));
    return out;
  }
  // The server ids are kept even when no tools can be listed, so the reply task still learns which
  // servers the turn has enabled.
  out.server_ids = *ids;
  if (servers == nullptr) return out;
  std::vector<core::ChatTool> tools;
  for (const auto& id : *ids) {
    auto listed = servers->list_server_tools(id);
    // A server that fails to list its tools is skipped, and the turn goes on with the tools of the
    // others.
    if (!listed) continue;
    for (const auto& d : *listed) {
      core::ChatTool tool;
      tool.type = "function";
      tool.function.name = d.name;
      tool.function.description = d.description;
      if (d.input_schema_json) {
        // A schema that does not parse leaves the parameters unset; the tool itself is still
        // offered.
        if (auto schema = base::json::parse(*d.input_schema_json)) {
          tool.function.parameters = base::json::JsonBox(std::move(*schema));
        }
      }
      tools.push_back(std::move(tool));
    }
  }
  // An empty list is turned into no value, so a consumer does not have to tell the two apart.
  if (!tools.empty()) out.tools = std::move(tools);
  return out;
}

std::uint64_t estimate_tool_tokens(const std::optional<std::vector<core::ChatTool>>& tools) {
  if (!tools || tools->empty()) return 0;
  // Builds the JSON array in the form that the OpenAI-compatible request uses and estimates the
  // tokens of that text, so names, descriptions and schemas all count against the input budget.
  std::string text = "[";
  for (std::size_t i = 0; i < tools->size(); ++i) {
    if (i > 0) text += ",";
    text += base::json::compact(providers::serialize_openai_tool((*tools)[i]));
  }
  text += "]";
  return core::estimate_tokens(text);
}

std::optional<std::uint32_t> resolve_output_reserve(const core::Conversation& conversation,
                                                    const std::optional<core::Model>& model,
                                                    const core::AppSettings& settings) {
  const auto overrides = model ? model->param_overrides : std::nullopt;
  const auto max_output = model ? model->max_output_tokens : std::nullopt;
  const auto params = core::clamp_output_tokens(
      conversation.temperature, conversation.top_p, conversation.max_tokens, max_output, settings,
      overrides, overrides ? overrides->force_max_tokens : std::nullopt);
  // Prefers the limit left after clamping the conversation's and the app's settings, and falls
  // back on the model's own maximum. If neither is known the result is empty, which makes the
  // input budget unknown as well.
  return params.max_tokens ? params.max_tokens : max_output;
}

// The turn ended by the user while it was being prepared: the reply is
// stored as stopped and announced once.
void end_turn_cancelled(PrepareInput& in, ConversationRunGuard& run, std::string_view reply_id,
                        const core::Conversation& conversation, const std::string& content) {
  // The stopped reply is stored as a normal child of the user message, with the text gathered so
  // far, so the conversation keeps a visible answer for this turn.
  CancelledReply reply;
  reply.conversation_id = in.user.conversation_id;
  reply.message_id = std::string(reply_id);
  reply.parent_message_id = in.user.id;
  reply.provider_id = conversation.provider_id;
  reply.model_id = conversation.model_id;
  reply.content = content;
  // One second after the user message, the same stamp a completed reply gets, so the reply sorts
  // behind its question.
  reply.created_at = in.user.created_at + 1;
  reply.version_index = 0;
  reply.increment_count = true;
  reply.is_active = true;
  auto stored = persist_cancelled_assistant_message(in.state->db, reply);
  std::optional<StreamFailure> failure;
  if (!stored) {
    failure = make_stream_failure({in.user.conversation_id, std::string(reply_id), in.stream_id,
                                   conversation.model_id, conversation.provider_id},
                                  stored.error(), "message_persistence_error");
  }
  // If the stopped reply could not be stored, the stream ends as an error with that message, since
  // reporting a clean cancel would hide that no row exists.
  const auto terminal = ChatStreamTerminal::make(
      in.user.conversation_id, reply_id, in.stream_id,
      failure ? ChatStreamOutcome::error : ChatStreamOutcome::cancelled,
      failure ? std::optional<std::string>(failure->message) : std::nullopt);
  // The run is closed before the terminal event is sent, so a listener that reacts by starting the
  // next turn does not find this one still active.
  finish_conversation_run_and_notify(in.app, run);
  // The result of release decides who may announce the end. If the registration was already given
  // up elsewhere, no events are sent, which prevents a second terminal for the same stream.
  if (in.stream.release()) {
    if (failure) emit_chat_stream_error(in.app, *failure);
    emit_chat_stream_terminal(in.app, terminal);
  }
}

// Turns the stored user message into a reply task in fixed stages: load, retrieve, choose the
// history, collect tools, fit to the budget, spawn. An error tells the caller to take the message
// back. Success means either that the task has started or that the turn was cancelled and already
// closed.
std::expected<void, std::string> prepare_chat_stream(PrepareInput& in, ConversationRunGuard& run) {
  const core::DbPool& db = in.state->db;
  // Every failure goes through here, so the stream registration is released before the error
  // reaches the caller.
  const auto fail = [&](std::string text) -> std::expected<void, std::string> {
    in.stream.release();
    return std::unexpected(std::move(text));
  };
  core::Conversation conversation;
  std::vector<core::Message> rows;
  {
    // The inner block gives up the connection before the calls below, which are handed the pool
    // and may need a connection of their own.
    auto conn = db.acquire();
    if (!conn) return fail(conn.error().display());
    auto loaded = core::get_conversation(**conn, in.user.conversation_id);
    if (!loaded) return fail(loaded.error().display());
    conversation = std::move(*loaded);
  }
  // The user message has already been counted at this point, so a new conversation shows 1 here
  // and qualifies for a generated title. After a reply and a second question the count is 3.
  const bool first_turn = conversation.message_count < 2;
  auto provider = core::get_provider(db, conversation.provider_id);
  if (!provider) return fail(provider.error().display());
  auto key = core::get_active_provider_key(db, provider->id);
  if (!key) return fail(key.error().display());
  auto secret = core::decrypt_secret(key->key_encrypted, in.state->master_key);
  if (!secret) return fail(secret.error().display());
  auto model = load_model_metadata(db, provider->id, conversation.model_id);
  if (!model) return fail(model.error());
  const auto overrides = *model ? (*model)->param_overrides : std::nullopt;
  const bool no_system_role = overrides && overrides->no_system_role.value_or(false);
  auto settings = core::load_settings(db);
  if (!settings) return fail("Failed to load app settings: " + settings.error().display());
  {
    auto conn = db.acquire();
    if (!conn) return fail(conn.error().display());
    auto listed = core::list_history_messages(**conn, conversation.id, in.mode,
                                              conversation.provider_id, conversation.model_id);
    if (!listed) return fail(listed.error().display());
    rows = std::move(*listed);
  }
  auto root = core::documents_root();
  if (!root) return fail(root.error().display());

  std::vector<core::ChatMessage> prefix;
  auto prompt = resolve_system_prompt(db, conversation, *settings);
  if (!prompt) return fail(prompt.error());
  if (*prompt) {
    base::log::info(kLogTarget, "[send_message] model={} effective_system_prompt='{}'",
                    conversation.model_id, prompt_preview(**prompt));
    // A model without a system role gets the prompt as a user message from the start. System
    // messages added later are changed just before the task is built.
    prefix.push_back(core::text_message(no_system_role ? "user" : "system", **prompt));
  } else {
    base::log::info(kLogTarget, "[send_message] model={} NO system prompt", conversation.model_id);
  }

  TurnRetrieval* retrieval = in.services ? in.services->retrieval.get() : nullptr;
  MemoryContext memory;
  // Without a retrieval service, memory stays empty: no memory block, no memory tool and no
  // search, and the turn runs on prompt and history alone.
  if (retrieval != nullptr) {
    auto prepared = retrieval->prepare_memory_context(
        in.knowledge_base_ids.value_or(std::vector<std::string>{}),
        in.memory_namespace_ids.value_or(std::vector<std::string>{}), can_call_tools(*model));
    if (!prepared) return fail(prepared.error());
    memory = std::move(*prepared);
  }
  if (memory.l1_block) prefix.push_back(core::text_message("system", *memory.l1_block));

  // The reply's id is fixed before the retrieval so that the retrieval event, a stopped reply and
  // the streamed reply all name the same message.
  const std::string reply_id = core::new_uuid();
  std::string reply_content = in.content_prefix.value_or("");
  if (retrieval != nullptr) {
    TurnRetrievalInput request;
    request.conversation_id = conversation.id;
    request.message_id = reply_id;
    request.stream_id = in.stream_id;
    request.knowledge_base_ids = memory.knowledge_base_ids;
    request.memory_namespace_ids = memory.memory_namespace_ids;
    // The search block is cut out of the user's text, so the retrieval looks for what was asked
    // and not for earlier search output.
    request.query = core::strip_search_block(in.user.content);
    request.diagnostics = memory.diagnostics;
    request.cancel = in.cancel;
    request.time_limit = in.services->retrieval_time_limit;
    auto retrieved = collect_rag_context(in.app, *retrieval, request);
    // The retrieval blocks are put behind any prefix the caller gave. This text opens the reply in
    // both outcomes: as the stored content of a stopped reply or as the content prefix of the
    // stream.
    reply_content += build_retrieval_context_blocks(retrieved.context.sources);
    if (retrieved.cancelled) {
      end_turn_cancelled(in, run, reply_id, conversation, reply_content);
      // Returns success on purpose. An error would make send_message delete the user message to
      // which the stopped reply was just attached.
      return {};
    }
    // The retrieved texts go to the model as one system message behind the prompt and the memory
    // block, separated by blank lines. Without any text no message is added, so the introduction
    // does not stand alone.
    if (!retrieved.context.context_blocks.empty()) {
      prefix.push_back(
          core::text_message("system", std::string(kReferenceMaterialsIntro) + "\n\n" +
                                           join(retrieved.context.context_blocks, "\n\n")));
    }
  }

  const core::ContextStrategy strategy =
      conversation.context_strategy_override.value_or(settings->default_context_strategy);
  std::optional<core::ConversationSummaryRow> summary;
  {
    auto conn = db.acquire();
    if (!conn) return fail(conn.error().display());
    auto loaded = core::load_turn_summary(**conn, conversation.id, in.mode);
    if (!loaded) return fail(loaded.error());
    summary = std::move(*loaded);
  }
  const core::HistoryStart start =
      core::select_history_start(rows, strategy, summary, std::nullopt);
  // All three conditions are needed: a summary exists, it applies to the chosen start, and the
  // strategy is smart_summary. Under another strategy a stored summary is ignored.
  const bool summary_used =
      summary && start.summary_applies && strategy == core::ContextStrategy::smart_summary;
  core::DocumentOptions documents;
  documents.reading_enabled = settings->document_attachment_reading_enabled;
  documents.context_window = *model ? (*model)->context_window : std::nullopt;
  auto history = core::build_history_messages(*root, rows, start.index, rows.size(), documents,
                                              in.user.id, std::nullopt);
  if (!history) return fail(history.error().display());

  TurnTools tools = collect_turn_tools(in.services ? in.services->tools.get() : nullptr,
                                       in.mcp_server_ids, *model);
  // The memory tool is added even when no server offered a tool. It has to be in the list before
  // the estimate below, or its definition would be missing from the budget.
  if (memory.memory_tool) {
    if (!tools.tools) tools.tools.emplace();
    tools.tools->push_back(memory.memory_tool->definition);
  }
  const auto output_reserve = resolve_output_reserve(conversation, *model, *settings);
  const std::uint64_t tool_tokens = estimate_tool_tokens(tools.tools);
  const auto budget = compute_input_budget(*model ? (*model)->context_window : std::nullopt,
                                           output_reserve, tool_tokens);

  AutoCompressInput fit;
  fit.system_messages = prefix;
  fit.history = std::move(*history);
  fit.stored_messages = rows;
  fit.history_start = start.index;
  // Handed over when the history really starts behind the summary; otherwise the same messages
  // would be sent both in full and summarised.
  if (summary_used) fit.current_summary = summary->summary_text;
  fit.current_user_message_id = in.user.id;
  fit.strategy = strategy;
  fit.input_budget = budget;
  fit.mode = in.mode;
  fit.conversation = conversation;
  fit.settings = *settings;
  fit.documents_root = *root;
  fit.documents = documents;
  fit.target.provider = *provider;
  fit.target.model_id = conversation.model_id;
  fit.target.key_id = key->id;
  fit.target.api_key = *secret;
  fit.target.use_max_completion_tokens =
      overrides ? overrides->use_max_completion_tokens : std::nullopt;
  fit.cancel = in.cancel;
  auto plan = auto_compress_context(db, in.state->master_key, *in.registry, in.app, std::move(fit));
  if (!plan) {
    // A cancel while the context is being compressed ends like one during retrieval: the stopped
    // reply is stored and the user message stays.
    if (plan.error().cancelled) {
      end_turn_cancelled(in, run, reply_id, conversation, reply_content);
      return {};
    }
    return fail(plan.error().text);
  }
  // Even the reduced context is too large, so no request is sent. The error makes the caller
  // remove the user message, which lets the user shorten it and send again.
  if (plan->budget_exceeded) {
    return fail(
        fmt::format("Context still exceeds the model input budget after applying {}: "
                    "required {} tokens",
                    context_strategy_debug_name(strategy), plan->tokens_after));
  }
  // Leaving out old messages is allowed, but it is logged with the token counts before and after,
  // so an answer that ignores earlier text can be explained.
  if (plan->omitted_count > 0) {
    base::log::warn(kLogTarget,
                    "Provider context excludes earlier messages conversation_id={} strategy={} "
                    "raw_tokens={} sent_tokens={} excluded_message_count={} exclusion_reason={}",
                    conversation.id, context_strategy_debug_name(strategy), plan->tokens_before,
                    plan->tokens_after, plan->omitted_count, plan->reason.value_or("none"));
  }
  std::vector<core::ChatMessage> messages = std::move(plan->messages);
  const std::uint64_t fixed = leading_system_count(messages);
  // Covers the memory block, the retrieved material and any other system message the plan
  // contains, none of which were adapted when they were added.
  if (no_system_role) {
    for (auto& m : messages) {
      if (m.role == "system") m.role = "user";
    }
  }

  StreamTaskInput task;
  task.app = in.app;
  task.state = in.state;
  task.registry = in.registry;
  task.services = in.services;
  task.journal = in.journal;
  task.conversation = conversation;
  task.settings = *settings;
  task.provider = *provider;
  task.model_metadata = *model;
  task.request_context =
      providers::build_provider_request_context(*provider, *secret, key->id, *settings);
  task.conversation_id = conversation.id;
  task.message_id = reply_id;
  task.stream_id = in.stream_id;
  task.model_id = conversation.model_id;
  task.parent_message_id = in.user.id;
  task.user_text = in.user.content;
  task.content_prefix = reply_content;
  task.created_at = in.user.created_at + 1;
  task.version_index = 0;
  task.generate_title = first_turn;
  task.messages = std::move(messages);
  task.context_budget = budget;
  task.fixed_message_count = fixed;
  task.context_strategy = strategy;
  task.enabled_mcp_server_ids = tools.server_ids;
  task.tools = tools.tools;
  // The binding is set together with the tool, so the task has what it needs to answer a memory
  // call exactly when the model can make one.
  if (memory.memory_tool) task.memory_binding = memory;
  task.thinking_budget = in.thinking_budget;
  task.thinking_level = in.thinking_level;
  if (overrides) {
    task.reasoning_profile = overrides->reasoning_profile;
    task.thinking_param_style = overrides->thinking_param_style;
    task.use_max_completion_tokens = overrides->use_max_completion_tokens;
  }
  task.cancel = in.cancel;
  // Ownership of the stream and the run moves to the task as the last step. Up to here a failure
  // can still release them; from here on the task is responsible for ending both, and neither may
  // be used again in this function.
  task.stream_registration = std::move(in.stream);
  task.run_registration = std::move(run);
  spawn_stream_task(*in.runner, std::move(task));
  return {};
}

ArgResult<std::optional<std::vector<std::string>>> optional_ids(CommandContext& ctx,
                                                                std::string_view key) {
  return ctx.read_optional(key, base::json::read_string_list);
}

// Stores the user message and starts the reply. It returns the stored message once preparation is
// over, and the reply itself arrives through stream events. Every write has its undo in the branch
// that handles the next step's failure, so the order of the steps and of the undo code belong
// together.
CommandResult send_message(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  std::shared_ptr<const providers::ProviderRegistry> registry =
      TRY(ctx.state<providers::ProviderRegistry>("registry"));
  auto services = TRY(ctx.state<TurnServices>("services"));
  auto runner = TRY(ctx.state<ReplyTaskRunner>("runner"));
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  const std::string stream_id = TRY(ctx.string("streamId"));
  const auto history_mode = TRY(ctx.read_optional("historyMode", [](const Json& v) {
    return base::json::read_enum<core::MultiModelContinuationMode>(
        v, core::kMultiModelContinuationModeNames);
  }));
  const std::string content = TRY(ctx.string("content"));
  const auto content_prefix = TRY(ctx.optional_string("contentPrefix"));
  const auto attachments = TRY(ctx.read("attachments", read_attachment_inputs));
  auto mcp_ids = TRY(optional_ids(ctx, "enabledMcpServerIds"));
  const auto thinking_budget = TRY(ctx.optional_u32("thinkingBudget"));
  const auto thinking_level = TRY(ctx.optional_string("thinkingLevel"));
  auto knowledge_ids = TRY(optional_ids(ctx, "enabledKnowledgeBaseIds"));
  auto memory_ids = TRY(optional_ids(ctx, "enabledMemoryNamespaceIds"));
  const core::MultiModelContinuationMode mode =
      history_mode.value_or(core::MultiModelContinuationMode::selected);

  // The multi-model manager holds no runs until multi-model runs exist.
  auto run = begin_conversation_run(state, conversation_id, stream_id, stream_id,
                                    ConversationRunMode::chat);
  if (!run) return std::unexpected(CommandError(run.error()));
  CancelFlag cancel = new_cancel_flag();
  auto stream = register_active_stream(state, conversation_id, stream_id, cancel, false);
  if (!stream) return std::unexpected(CommandError(stream.error()));
  emit_conversation_run_updated(ctx.app(), conversation_id,
                                get_conversation_run(*state, conversation_id));

  // The prefix becomes part of the reply's text without passing through the placeholder step, so
  // inline image data in it is turned down here.
  if (content_prefix && core::find_data_image_uri(*content_prefix)) {
    return std::unexpected(CommandError("Assistant content prefix contains inline image data"));
  }
  // Checked before the attachments are written, so a malformed image in the text is refused while
  // there is nothing to undo.
  auto checked = check_inline_images(content);
  if (!checked) {
    return std::unexpected(
        CommandError("Message content rejected before persistence: " + checked.error().display()));
  }
  auto stored_attachments = persist_message_attachments(state->db, conversation_id, attachments);
  if (!stored_attachments) return std::unexpected(CommandError(stored_attachments.error()));
  auto created = create_user_or_system_message(state->db, conversation_id, core::MessageRole::user,
                                               checked->text, *stored_attachments);
  if (!created) {
    // The files were committed on their own, before the row existed, so they have to be released
    // by hand. What could not be released is listed in the error text.
    const auto rollback = release_message_attachment_files(state->db, *stored_attachments);
    return std::unexpected(
        CommandError(fmt::format("Message creation failed: {}; attachment rollback errors: {}",
                                 created.error(), join(rollback, ", ", "none"))));
  }
  auto message = store_new_message_media(state->db, std::move(*created), checked->media);
  if (!message) return std::unexpected(CommandError(message.error()));
  {
    auto conn = state->db.acquire();
    // Counts the message after its media are complete, so failures up to this point need not touch
    // the count. If counting itself fails, the message and its attachments are removed.
    auto counted = conn ? core::increment_message_count(**conn, conversation_id)
                        : core::Result<std::int64_t>(std::unexpected(conn.error()));
    if (!counted) {
      const auto rollback = remove_persisted_message(state->db, *message);
      return std::unexpected(CommandError(send_failure_text(
          message->id, "message-count update failed", counted.error().display(), rollback)));
    }
  }

  PrepareInput prepare;
  prepare.app = ctx.app();
  prepare.state = state;
  prepare.registry = registry;
  prepare.services = services;
  prepare.runner = runner;
  prepare.journal = managed<ReplyJournal>(ctx.app());
  // A copy, because the message is still needed below for the undo and for the return value.
  prepare.user = *message;
  prepare.stream_id = stream_id;
  prepare.content_prefix = content_prefix;
  prepare.mcp_server_ids = std::move(mcp_ids);
  prepare.knowledge_base_ids = std::move(knowledge_ids);
  prepare.memory_namespace_ids = std::move(memory_ids);
  prepare.thinking_level = thinking_level;
  prepare.thinking_budget = thinking_budget;
  prepare.mode = mode;
  prepare.cancel = cancel;
  prepare.stream = std::move(*stream);
  auto prepared = prepare_chat_stream(prepare, *run);
  if (!prepared) {
    std::vector<std::string> rollback;
    auto conn = state->db.acquire();
    // Undoes the send from the row outwards. The count and the attachments are corrected only
    // after the row is gone; if the deletion fails they stay, as they still match a message that
    // exists.
    core::Result<void> removed = conn ? core::delete_message_record(**conn, message->id)
                                      : core::Result<void>(std::unexpected(conn.error()));
    if (!removed) {
      rollback.push_back(
          fmt::format("failed to remove message {}; count and attachments were "
                      "retained: {}",
                      message->id, removed.error().display()));
    } else {
      // A failed count does not end the undo: the text is noted and the attachments are released
      // all the same.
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
  return core::message_to_json(*message);
}

// Stores a system message through the same placeholder and media steps as a user message. It
// starts no reply, takes no attachments and leaves the message count alone.
CommandResult send_system_message(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string conversation_id = TRY(ctx.string("conversationId"));
  const std::string content = TRY(ctx.string("content"));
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

// Works out what a turn would send now, without sending or storing anything. It follows the
// choices made in prepare_chat_stream for strategy, start of history, tools and budget, so a
// change there usually needs one here for the figures to keep matching.
CommandResult get_context_usage(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  // A missing services entry is not an error here; the tools then count as zero tokens.
  auto services = ctx.state<TurnServices>("services");
  const std::string id = TRY(ctx.string("conversationId"));
  const core::DbPool& db = state->db;
  core::Conversation conversation;
  std::vector<core::Message> rows;
  std::optional<core::ConversationSummaryRow> summary;
  {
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
  // The same three conditions as in the preparation of a turn, so the figures show a summary
  // exactly when a turn would use one.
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
  // The raw history begins after the last clear and ignores the summary, which makes it the
  // yardstick for what the strategy saves.
  const std::size_t raw_start = core::history_start_after_clear(rows, std::nullopt);
  std::vector<core::ChatMessage> raw_history = sent->messages;
  // Builds the messages a second time when the two starts differ; otherwise the raw history is the
  // one that was already built.
  if (raw_start != start.index) {
    auto raw = core::build_history_messages(root, rows, raw_start, rows.size(), documents,
                                            std::nullopt, std::nullopt);
    if (!raw) return std::unexpected(CommandError(raw.error()));
    raw_history = std::move(raw->messages);
  }
  // The messages the summary stands for are the difference between both lists: 30 raw and 12 sent
  // give 18. The size check keeps the unsigned subtraction from wrapping.
  const std::uint64_t summarized = summary_used && raw_history.size() > sent->messages.size()
                                       ? raw_history.size() - sent->messages.size()
                                       : 0;
  std::vector<core::ChatMessage> limited = sent->messages;
  std::uint64_t limit_excluded = 0;
  // The strict strategy promises the full history, so the message limit is not applied to it.
  if (strategy != core::ContextStrategy::raw_strict) {
    auto cut = core::apply_message_limit(sent->messages, conversation.context_message_limit,
                                         settings->default_context_count);
    limited = std::move(cut.messages);
    limit_excluded = cut.dropped;
  }
  // Holds the system prompt alone. Retrieved material and the memory block depend on a particular
  // turn and are not part of these figures.
  std::vector<core::ChatMessage> prefix;
  auto prompt = resolve_system_prompt(db, conversation, *settings);
  if (!prompt) return std::unexpected(CommandError(prompt.error()));
  if (*prompt) prefix.push_back(core::text_message("system", **prompt));
  const std::optional<std::vector<std::string>> server_ids = conversation.enabled_mcp_server_ids;
  const TurnTools tools =
      collect_turn_tools(services ? (*services)->tools.get() : nullptr, server_ids, *model);
  const auto reserve = resolve_output_reserve(conversation, *model, *settings);
  const auto budget = compute_input_budget(window, reserve, estimate_tool_tokens(tools.tools));

  std::uint64_t raw_tokens = 0;
  for (const auto& m : prefix) raw_tokens += core::estimate_message_tokens(m);
  for (const auto& m : raw_history) raw_tokens += core::estimate_message_tokens(m);
  std::uint64_t sent_tokens = 0;
  std::uint64_t strategy_excluded = 0;
  std::optional<std::string> reason;
  bool overflow = false;
  if (strategy == core::ContextStrategy::raw_strict) {
    // Strict mode cannot shorten anything, so the raw size has to fit as it is. An unknown budget
    // counts as an overflow too, because a fit cannot be shown, and sent_tokens is then 0.
    overflow = !budget || raw_tokens > *budget;
    sent_tokens = overflow ? 0 : raw_tokens;
    if (overflow) {
      // Three different causes: the budget is known and too small, the window is known but no
      // output limit is, or the window itself is unknown.
      reason = budget ? "input_budget_exceeded"
                      : (window ? "context_budget_unknown" : "context_window_unknown");
    }
  } else {
    // The other strategies run the reduction on the limited history and take over its figures,
    // including its own reason for leaving messages out.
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
  // Without an overflow, a summary is named as the reason ahead of anything else, and the message
  // limit only when the strategy gave none. On an overflow the reason found above stands, as it
  // explains why the request does not fit.
  if (!overflow) {
    if (summarized > 0) {
      reason = "smart_summary";
    } else if (limit_excluded > 0 && !reason) {
      reason = "message_limit";
    }
  }
  // Counts the stored rows from the chosen start on, not the built messages, and skips rows that
  // do not count as messages.
  std::uint32_t after_boundary = 0;
  for (std::size_t i = start.index; i < rows.size(); ++i) {
    if (core::is_countable_message(rows[i])) ++after_boundary;
  }
  // Caps large values at the 32-bit maximum, where a plain cast would wrap to a small and
  // misleading number.
  const auto u32 = [](std::uint64_t v) { return std::min<std::uint64_t>(v, UINT32_MAX); };
  static constexpr std::string_view kStrategyNames[] = {"smart_summary", "raw_truncate",
                                                        "raw_strict"};
  Json out = Json::object();
  out["used_tokens"] = u32(sent_tokens);
  out["context_window"] = window ? Json(*window) : Json();
  out["threshold_tokens"] = budget ? Json(*budget) : Json();
  out["has_summary"] = summary_used;
  out["compressed_until_message_id"] = summary_used && summary->compressed_until_message_id
                                           ? Json(*summary->compressed_until_message_id)
                                           : Json();
  out["messages_after_boundary"] = after_boundary;
  // The enum value is the index into the table, so the names must stay in the numeric order of
  // ContextStrategy.
  out["effective_strategy"] = kStrategyNames[static_cast<int>(strategy)];
  out["raw_tokens"] = u32(raw_tokens);
  out["sent_tokens"] = u32(sent_tokens);
  // The three parts are taken one after the other, from the summary, the limit and the strategy,
  // so a message is not counted twice.
  out["excluded_message_count"] = u32(summarized + strategy_excluded + limit_excluded);
  out["exclusion_reason"] = reason ? Json(*reason) : Json();
  out["overflow"] = overflow;
  return out;
}

}  // namespace

std::vector<CommandSpec> message_streaming_commands() {
  return {
      task_command("send_message", send_message),
      task_command("send_system_message", send_system_message),
      task_command("get_context_usage", get_context_usage),
  };
}

}  // namespace tarsk::app
