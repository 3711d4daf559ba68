/*
 * Drains the event channel of one prompt turn and turns what arrives into interface events,
 * transcript text, tool-call records and the thread's stored mode. Handlers that add text build
 * their piece first, ask `fits` whether it may be counted, and only then change state, append and
 * emit, so a dropped event leaves nothing half written. Passing the bound starts the cancel on a
 * `TurnTask` while the loop keeps receiving. `spawn_forwarder` runs that loop on such a task as
 * well, and `settle_tool_calls` gives the collected records a final status and order.
 */
#include "app/commands/acp/acp_event_forwarder.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <unordered_set>

#include "acp-client/runtime/acp_runtime.hpp"
#include "acp-client/runtime/launch_options.hpp"
#include "app/commands/acp/acp_events.hpp"
#include "app/commands/acp/acp_transcript.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/unicode.hpp"
#include "core/repo/acp/acp_workspace_store.hpp"

namespace tarsk::app {
namespace {

namespace ev = acp::events;
using Json = base::json::Json;

constexpr std::string_view kForwarderTarget = "tarsk_lib::commands::acp";
// Room kept past the bound for the end of a turn: a thought's closing and
// the error text the turn worker stores after the transcript.
constexpr std::size_t kTailRoom = 4096;

// The text bytes a tool-call record holds.
std::size_t record_bytes(const AcpToolCallRecord& r) {
  // Used for both the old and the new state of a record, so the difference is what the turn is
  // charged. A text field added to the record must be added here too, or it would grow outside the
  // bound.
  const auto size = [](const std::optional<std::string>& text) { return text ? text->size() : 0; };
  return r.tool_call_id.size() + r.tool_name.size() + r.status.size() + size(r.input) +
         size(r.output) + size(r.approval_status) + size(r.approval_option_id) +
         size(r.approval_option_kind) + size(r.approval_label);
}

// Serves one turn on one thread, so its own fields need no lock; only the transcript and the table
// do. The cancelling thread works on captured copies and touches no field of this class.
class Forwarder {
 public:
  // Text already in the transcript counts toward the bound. It is read through `in_` because
  // `input` has been moved from by then.
  explicit Forwarder(ForwarderInput input) : in_(std::move(input)) {
    std::lock_guard lock(in_.transcript->mutex);
    used_ = in_.transcript->text.size();
  }

  void run() {
    while (true) {
      // An empty result means the channel has ended; leaving the loop here still runs the closing
      // steps below.
      auto event = in_.events.recv();
      if (!event) break;
      if (std::holds_alternative<ev::TurnFinished>(*event)) break;
      std::visit([this](auto& e) { handle(e); }, *event);
    }
    // Closed even past the bound, so that the error stored after the
    // transcript is not read as a thought.
    if (thought_open_) {
      // This piece bypasses `fits` on purpose: it has to be written even when the turn is full,
      // and `kTailRoom` reserves space for it.
      thought_open_ = false;
      append_and_stream(std::string(kAcpThinkCloseAtEnd));
    }
    if (over_bound_) {
      std::lock_guard lock(in_.transcript->mutex);
      in_.transcript->failure = reply_too_large_text(in_.max_text_bytes);
    }
    // Joins the cancelling thread. A turn that stayed within its bound never started one, and the
    // call then returns at once.
    canceller_.wait();
  }

 private:
  void emit(std::string_view name, const Json& payload) {
    (void)emit_acp_event(in_.app, name, payload);
  }

  // The lock covers the growth as well as the append, so a reader of the transcript sees the text
  // either before or after the piece.
  void append(const std::string& piece) {
    std::lock_guard lock(in_.transcript->mutex);
    std::string& text = in_.transcript->text;
    const std::size_t needed = text.size() + piece.size();
    if (needed > text.capacity()) {
      // Grown as a string grows, but near the bound to the bound and room
      // for what the end of the turn adds, so that the error stored after a
      // full transcript needs no second copy of it.
      const std::size_t most = in_.max_text_bytes + kTailRoom;
      std::size_t capacity = std::max(needed, text.capacity() * 2);
      // With a bound of 10000, `most` is 14096: a text of capacity 8000 that needs 8100 would
      // double to 16000 and gets 14096 instead. When even `most` is too small for the piece, the
      // doubled or needed size stands.
      if (capacity > most && needed <= most) capacity = most;
      std::string grown;
      grown.reserve(capacity);
      grown += text;
      text.swap(grown);
    }
    text += piece;
  }
  // One append and one event for the same piece keep the transcript equal to the streamed text.
  // The lock is released when `append` returns, before the event goes out.
  void append_and_stream(const std::string& piece) {
    append(piece);
    emit(kAcpStreamTextEvent, acp_stream_text_payload(in_.thread_id, in_.message_id, piece));
  }

  // Whether the turn's text may grow by `added` bytes as `removed` bytes go:
  // counted when it may; the first time it may not, the turn has passed its
  // bound.
  bool fits(std::size_t added, std::size_t removed = 0) {
    // The state is final: once over, smaller pieces that would still fit are refused too, so the
    // transcript has no gaps after the cut.
    if (over_bound_) return false;
    // Both `min` calls keep the unsigned subtractions from wrapping. Example with a bound of 100
    // and 90 used: replacing 20 bytes by 25 keeps 70, leaves room for 30 and ends at 95; replacing
    // them by 40 does not fit and passes the bound.
    const std::size_t kept = used_ - std::min(used_, removed);
    if (added <= in_.max_text_bytes - std::min(kept, in_.max_text_bytes)) {
      used_ = kept + added;
      return true;
    }
    pass_bound();
    return false;
  }

  // Reached at most once, since `fits` returns early when the flag is set, so `canceller_` is
  // never assigned over a running cancel. `change_record` gets here with the table's mutex held,
  // so nothing in it may lock the table.
  void pass_bound() {
    over_bound_ = true;
    base::log::warn(kForwarderTarget, "{}",
                    base::log::log_line("ACP turn passed its bound on text; cancelling the turn",
                                        {{"limit_bytes", std::to_string(in_.max_text_bytes)},
                                         {"thread_id", in_.thread_id}}));
    // Without a runtime there is nothing to cancel; the flag alone cuts the text.
    if (!in_.runtime) return;
    // On a thread of its own: the cancel waits for the turn's end, while
    // the agent's events still have to be drained.
    canceller_ = TurnTask([runtime = in_.runtime, thread_id = in_.thread_id] {
      // A failed cancel is only logged. The turn still ends as failed, because `run` sets the
      // transcript's failure from `over_bound_`.
      if (auto cancelled = acp::cancel_session_prompt(*runtime, thread_id); !cancelled) {
        base::log::warn(
            kForwarderTarget, "{}",
            base::log::log_line("failed to cancel an ACP turn past its bound",
                                {{"error", cancelled.error().text}, {"thread_id", thread_id}}));
      }
    });
  }

  // The piece that closes an open thought block before what follows it.
  std::string close_thought_then(std::string text) {
    // Leaves `thought_open_` set. The caller clears it once the piece is known to fit; otherwise
    // `run` still has to close the block.
    if (!thought_open_) return text;
    return std::string(kAcpThinkClose) + text;
  }

  // A new record of the id with the defaults and the next order.
  AcpToolCallRecord new_record(const std::string& id, std::string_view status) const {
    AcpToolCallRecord record;
    record.tool_call_id = id;
    record.tool_name = "tool";
    record.status = std::string(status);
    // The number is not used up here: `change_record` advances it only when the record is stored,
    // so a dropped record leaves no gap.
    record.order = next_order_;
    return record;
  }

  // The id's record changed by `change` (a new record with the defaults
  // when there is none), kept when the change fits the bound together with
  // `extra` bytes of transcript. False when it did not fit.
  template <typename Change>
  bool change_record(const std::string& id, std::string_view default_status, std::size_t extra,
                     Change&& change) {
    // Held while `change` runs, so a change must not lock the table again, nor the transcript,
    // whose mutex is never held together with this one.
    std::lock_guard lock(in_.tool_calls->mutex);
    auto& records = in_.tool_calls->records;
    auto found = records.find(id);
    const AcpToolCallRecord* previous = found == records.end() ? nullptr : &found->second;
    // The change is made on a copy, so a change that does not fit leaves the stored record as it
    // was.
    AcpToolCallRecord record = previous ? *previous : new_record(id, default_status);
    change(record, previous);
    // Record and element are charged in one step, so neither is kept without the other. A record
    // growing from 30 to 50 bytes with an element of 40 adds 60 to `used_`.
    if (!fits(record_bytes(record) + extra, previous ? record_bytes(*previous) : 0)) return false;
    if (previous) {
      found->second = std::move(record);
    } else {
      ++next_order_;
      records.emplace(id, std::move(record));
    }
    return true;
  }

  void handle(ev::AgentText& e) {
    if (over_bound_) return;
    // An empty text that follows an open thought still yields the closing piece.
    std::string piece = close_thought_then(std::move(e.text));
    if (!fits(piece.size())) return;
    thought_open_ = false;
    append_and_stream(piece);
  }

  void handle(ev::AgentThought& e) {
    if (over_bound_) return;
    // Only the first piece of a block carries the opening; later ones continue it until text, a
    // tool element or a plan element closes it.
    std::string piece = thought_open_ ? std::move(e.text) : std::string(kAcpThinkOpen) + e.text;
    if (!fits(piece.size())) return;
    thought_open_ = true;
    append_and_stream(piece);
  }

  void handle(ev::ToolCallStarted& e) {
    if (over_bound_) return;
    // Asked of the ids written, not of the table: an update may have created the record before the
    // start arrived, and the element is still due then.
    const bool new_element = !tool_elements_.contains(e.tool_call_id);
    std::string piece;
    if (new_element) {
      piece = close_thought_then(
          tool_call_element(e.tool_call_id, in_.message_id, e.title, e.kind, *e.raw));
    }
    const bool kept =
        change_record(e.tool_call_id, "queued", piece.size(),
                      [&](AcpToolCallRecord& record, const AcpToolCallRecord* previous) {
                        // The kind wins over the title; with neither, the name stays what it was,
                        // which is "tool" for a new record.
                        record.tool_name = e.kind ? *e.kind : e.title ? *e.title : record.tool_name;
                        if (e.status) record.status = *e.status;
                        // A repeated start replaces the input and output only when it carries
                        // them; otherwise the earlier ones are put back.
                        record.input = tool_raw_input(*e.raw);
                        if (!record.input && previous) record.input = previous->input;
                        record.output = tool_raw_output(*e.raw);
                        if (!record.output && previous) record.output = previous->output;
                      });
    if (!kept) return;
    // For a known id no piece was written, so an open thought stays open and only the event goes
    // out.
    if (new_element) {
      tool_elements_.insert(e.tool_call_id);
      thought_open_ = false;
      append_and_stream(piece);
    }
    emit(kAcpToolCallEvent, acp_tool_call_payload(in_.thread_id, in_.message_id, e));
  }

  void handle(ev::ToolCallUpdated& e) {
    if (over_bound_) return;
    // An id not seen before gets a record named "tool" with status "running" unless the update
    // brings its own. No transcript element is written, hence 0 extra bytes.
    const bool kept =
        change_record(e.tool_call_id, "running", 0, [&](AcpToolCallRecord& record, const auto*) {
          if (e.status) record.status = *e.status;
          if (auto input = tool_raw_input(*e.raw)) record.input = std::move(input);
          if (auto output = tool_raw_output(*e.raw)) record.output = std::move(output);
        });
    if (!kept) return;
    emit(kAcpToolCallUpdateEvent, acp_tool_call_update_payload(in_.thread_id, in_.message_id, e));
  }

  void handle(ev::PlanUpdated& e) {
    // Plans go to the interface only; they are neither stored nor counted.
    if (over_bound_) return;
    emit(kAcpPlanEvent, acp_plan_payload(in_.thread_id, in_.message_id, e));
  }

  // Not cut by the bound, because it adds no text to the turn. The event is sent even when storing
  // the mode failed.
  void handle(ev::SessionStateChanged& e) {
    store_mode(acp::persisted_config_mode(e.state));
    emit(kAcpSessionStateEvent, acp_session_state_payload(in_.thread_id, e.state));
  }

  void store_mode(const std::optional<std::string>& mode) {
    auto failed = [&](const std::string& error) {
      base::log::error(kForwarderTarget, "{}",
                       base::log::log_line("failed to persist ACP session mode update",
                                           {{"error", error}, {"thread_id", in_.thread_id}}));
    };
    auto conn = in_.db.acquire();
    if (!conn) return failed(conn.error().display());
    // A thread deleted meanwhile changes no row and is passed over.
    if (auto updated = core::store_acp_thread_mode(**conn, in_.thread_id, mode); !updated)
      failed(updated.error().display());
  }

  // The bound and the repeat check guard only the transcript element. The request itself is
  // emitted in any case, so that a waiting question reaches the interface.
  void handle(ev::InteractionRequested& e) {
    if (e.kind == acp::InteractionKind::PlanReview && !over_bound_ &&
        !plan_elements_.contains(e.request_id)) {
      const std::string piece = close_thought_then(
          plan_review_element(e.request_id, in_.message_id, e.title, *e.payload));
      if (fits(piece.size())) {
        plan_elements_.insert(e.request_id);
        thought_open_ = false;
        append_and_stream(piece);
      }
    }
    emit(kAcpPermissionRequestEvent,
         acp_permission_request_payload(in_.thread_id, in_.message_id, e));
  }

  void handle(ev::InteractionClosed& e) {
    using Reason = acp::InteractionCloseReason;
    // The result is ignored because the interaction has ended either way: the plan status and the
    // event below do not depend on the record.
    if (e.tool_call_id && !over_bound_) {
      (void)change_record(
          *e.tool_call_id, "queued", 0, [&](AcpToolCallRecord& record, const auto*) {
            if (e.kind == acp::InteractionKind::Permission) {
              std::string decision;
              if (e.reason == Reason::Cancelled) {
                decision = "cancelled";
              } else if (e.reason == Reason::Expired) {
                decision = "expired";
              } else {
                // Both spellings count: "AllowOnce" becomes "allowonce" and is approved. A
                // selection without a kind becomes the empty text and is denied.
                const std::string kind =
                    base::unicode::ascii_lowercase(e.selected_option_kind.value_or(""));
                const bool allowed = kind == "allowonce" || kind == "allow_once" ||
                                     kind == "allowalways" || kind == "allow_always";
                decision = allowed ? "approved" : "denied";
              }
              record.approval_status = decision;
              record.approval_option_id = e.selected_option_id;
              record.approval_option_kind = e.selected_option_kind;
              record.approval_label = e.selected_option_name;
              if (decision != "approved") record.status = "cancelled";
            } else if (e.reason == Reason::Selected && !record.output) {
              if (e.selected_option_name && !e.selected_option_name->empty()) {
                record.output = *e.selected_option_name;
              } else if (e.selected_option_id) {
                record.output = "tarsk:questionnaire:" + *e.selected_option_id;
              }
            }
          });
    }
    // Runs past the bound too, so that an element written earlier does not keep its old status.
    if (e.kind == acp::InteractionKind::PlanReview) {
      const std::string status = plan_status(e);
      std::lock_guard lock(in_.transcript->mutex);
      rewrite_plan_status(in_.transcript->text, e.request_id, status);
    }
    emit(kAcpInteractionClosedEvent,
         acp_interaction_closed_payload(in_.thread_id, in_.message_id, e));
  }

  static std::string plan_status(const ev::InteractionClosed& e) {
    using Reason = acp::InteractionCloseReason;
    // Expiry is decided first and outranks any option id.
    if (e.reason == Reason::Expired) return "expired";
    std::optional<std::string> mapped;
    if (e.selected_option_id) {
      // Reduced to ASCII letters and digits in lower case, so "Revise-Plan" and "revise_plan" both
      // compare as "reviseplan" and give "cancelled".
      std::string normal;
      for (char c : *e.selected_option_id) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
          normal += base::unicode::ascii_lower(c);
        }
      }
      if (normal == "plan" || normal == "cancel" || normal == "cancelled" ||
          normal == "reviseplan") {
        mapped = "cancelled";
      } else if (normal == "approve" || normal == "approved" || normal == "implementplan") {
        mapped = "approved";
      } else if (normal == "abandon" || normal == "abandoned") {
        mapped = "abandoned";
      }
    }
    // A recognized id outranks the reason here: a cancelled review whose option is "approve" reads
    // as "approved", and one without an option as "abandoned".
    if (e.reason == Reason::Cancelled) return mapped.value_or("abandoned");
    return mapped.value_or("approved");
  }

  void handle(ev::StatusMessage& e) {
    emit(kAcpStatusEvent, acp_status_payload(in_.thread_id, e.text));
  }

  // `run` stops before dispatching this event; the overload exists because `std::visit` needs a
  // handler for each alternative.
  void handle(ev::TurnFinished&) {}

  ForwarderInput in_;
  bool thought_open_ = false;
  std::uint64_t next_order_ = 0;
  // The text the turn holds (transcript and tool-call records), and whether
  // it passed its bound.
  std::size_t used_ = 0;
  bool over_bound_ = false;
  // The ids whose element the transcript holds.
  std::unordered_set<std::string> tool_elements_;
  std::unordered_set<std::string> plan_elements_;
  // The turn's cancellation once it passed its bound.
  TurnTask canceller_;
};

// Entries must be in lower case, as the status is lowered before the comparison. The size must
// match the list: a missing entry would become an empty view and make an empty status terminal.
constexpr std::array<std::string_view, 6> kTerminalToolStatuses = {
    "error", "failed", "success", "canceled", "completed", "cancelled"};

}  // namespace

void forward_session_events(ForwarderInput input) { Forwarder(std::move(input)).run(); }

// The failure slot is shared with the thread, so the task can be moved while the body runs. An
// exception leaving the body would otherwise end the process through `std::terminate`.
TurnTask::TurnTask(std::function<void()> body)
    : failure_(std::make_shared<std::optional<std::string>>()) {
  thread_ = std::thread([body = std::move(body), failure = failure_]() {
    try {
      body();
    } catch (const std::exception& error) {
      *failure = std::string(error.what());
    } catch (...) {
      *failure = std::string("unknown exception");
    }
  });
}

TurnTask& TurnTask::operator=(TurnTask&& other) noexcept {
  if (this != &other) {
    // Assigning to a `std::thread` that is still joinable terminates the process, so the old body
    // is waited for first.
    if (thread_.joinable()) thread_.join();
    thread_ = std::move(other.thread_);
    failure_ = std::move(other.failure_);
  }
  return *this;
}

TurnTask::~TurnTask() {
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> TurnTask::wait() {
  // True of a default-constructed task and of one that was moved from.
  if (!failure_) return std::string("task was never started");
  // The join makes reading the slot without a lock correct. A second call skips it and gives the
  // same answer.
  if (thread_.joinable()) thread_.join();
  return *failure_;
}

TurnTask spawn_forwarder(ForwarderInput input) {
  // `std::function` needs a copyable callable, which the shared pointer provides whether or not
  // the input can be copied. The body moves the input out, so it can run only once.
  return TurnTask([input = std::make_shared<ForwarderInput>(std::move(input))]() mutable {
    forward_session_events(std::move(*input));
  });
}

bool is_terminal_tool_status(std::string_view status) {
  const std::string lower = base::unicode::ascii_lowercase(status);
  return std::find(kTerminalToolStatuses.begin(), kTerminalToolStatuses.end(), lower) !=
         kTerminalToolStatuses.end();
}

// Changes the table itself and returns copies. With "failed" as the terminal status, records at
// "completed" and "running" come back as "completed" and "failed".
std::vector<AcpToolCallRecord> settle_tool_calls(ToolCallTable& table,
                                                 std::string_view terminal_status) {
  std::vector<AcpToolCallRecord> records;
  {
    std::lock_guard lock(table.mutex);
    records.reserve(table.records.size());
    for (auto& [id, record] : table.records) {
      if (!is_terminal_tool_status(record.status)) record.status = std::string(terminal_status);
      records.push_back(record);
    }
  }
  // The map has no useful order, so the first-seen numbers restore it. Sorting works on the
  // copies, after the lock is released.
  std::stable_sort(
      records.begin(), records.end(),
      [](const AcpToolCallRecord& a, const AcpToolCallRecord& b) { return a.order < b.order; });
  return records;
}

}  // namespace tarsk::app
