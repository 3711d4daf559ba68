#include "app/commands/acp/acp_event_forwarder.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <exception>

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

class Forwarder {
 public:
  explicit Forwarder(ForwarderInput input) : in_(std::move(input)) {}

  void run() {
    while (true) {
      auto event = in_.events.recv();
      if (!event) break;
      if (std::holds_alternative<ev::TurnFinished>(*event)) break;
      std::visit([this](auto& e) { handle(e); }, *event);
    }
    if (thought_open_) {
      thought_open_ = false;
      append_and_stream(std::string(kAcpThinkCloseAtEnd));
    }
  }

 private:
  void emit(std::string_view name, const Json& payload) {
    (void)emit_acp_event(in_.app, name, payload);
  }

  void append(const std::string& piece) {
    std::lock_guard lock(in_.transcript->mutex);
    in_.transcript->text += piece;
  }
  void append_and_stream(const std::string& piece) {
    append(piece);
    emit(kAcpStreamTextEvent, acp_stream_text_payload(in_.thread_id, in_.message_id, piece));
  }

  // The element appended unless its search text is in the transcript
  // already; an open thought block is closed before it.
  std::optional<std::string> append_element_once(const std::string& search,
                                                 const std::string& element) {
    std::lock_guard lock(in_.transcript->mutex);
    if (in_.transcript->text.find(search) != std::string::npos) return std::nullopt;
    std::string piece;
    if (thought_open_) {
      thought_open_ = false;
      piece = std::string(kAcpThinkClose);
    }
    piece += element;
    in_.transcript->text += piece;
    return piece;
  }

  // The record of the id (created with the defaults and the next order when
  // there is none). The caller holds the table's lock.
  AcpToolCallRecord& record_of(const std::string& id, std::string_view default_status) {
    auto& records = in_.tool_calls->records;
    auto found = records.find(id);
    if (found != records.end()) return found->second;
    AcpToolCallRecord record;
    record.tool_call_id = id;
    record.tool_name = "tool";
    record.status = std::string(default_status);
    record.order = next_order_++;
    return records.emplace(id, std::move(record)).first->second;
  }

  void handle(ev::AgentText& e) {
    std::string piece;
    if (thought_open_) {
      thought_open_ = false;
      piece = std::string(kAcpThinkClose);
    }
    piece += e.text;
    append_and_stream(piece);
  }

  void handle(ev::AgentThought& e) {
    std::string piece;
    if (!thought_open_) {
      thought_open_ = true;
      piece = std::string(kAcpThinkOpen);
    }
    piece += e.text;
    append_and_stream(piece);
  }

  void handle(ev::ToolCallStarted& e) {
    {
      std::lock_guard lock(in_.tool_calls->mutex);
      auto& records = in_.tool_calls->records;
      std::optional<AcpToolCallRecord> previous;
      std::uint64_t order = 0;
      if (auto found = records.find(e.tool_call_id); found != records.end()) {
        previous = std::move(found->second);
        order = previous->order;
        records.erase(found);
      } else {
        order = next_order_++;
      }
      AcpToolCallRecord record;
      record.tool_call_id = e.tool_call_id;
      record.tool_name = e.kind     ? *e.kind
                         : e.title  ? *e.title
                         : previous ? previous->tool_name
                                    : "tool";
      record.status = e.status ? *e.status : previous ? previous->status : "queued";
      record.input = tool_raw_input(*e.raw);
      if (!record.input && previous) record.input = previous->input;
      record.output = tool_raw_output(*e.raw);
      if (!record.output && previous) record.output = previous->output;
      if (previous) {
        record.approval_status = previous->approval_status;
        record.approval_option_id = previous->approval_option_id;
        record.approval_option_kind = previous->approval_option_kind;
        record.approval_label = previous->approval_label;
      }
      record.order = order;
      records.emplace(e.tool_call_id, std::move(record));
    }
    const std::string element =
        tool_call_element(e.tool_call_id, in_.message_id, e.title, e.kind, *e.raw);
    if (auto piece = append_element_once(tool_call_search_text(e.tool_call_id), element)) {
      emit(kAcpStreamTextEvent, acp_stream_text_payload(in_.thread_id, in_.message_id, *piece));
    }
    emit(kAcpToolCallEvent, acp_tool_call_payload(in_.thread_id, in_.message_id, e));
  }

  void handle(ev::ToolCallUpdated& e) {
    {
      std::lock_guard lock(in_.tool_calls->mutex);
      auto& record = record_of(e.tool_call_id, "running");
      if (e.status) record.status = *e.status;
      if (auto input = tool_raw_input(*e.raw)) record.input = std::move(input);
      if (auto output = tool_raw_output(*e.raw)) record.output = std::move(output);
    }
    emit(kAcpToolCallUpdateEvent, acp_tool_call_update_payload(in_.thread_id, in_.message_id, e));
  }

  void handle(ev::PlanUpdated& e) {
    emit(kAcpPlanEvent, acp_plan_payload(in_.thread_id, in_.message_id, e));
  }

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

  void handle(ev::InteractionRequested& e) {
    if (e.kind == acp::InteractionKind::PlanReview) {
      const std::string element =
          plan_review_element(e.request_id, in_.message_id, e.title, *e.payload);
      if (auto piece = append_element_once(plan_review_search_text(e.request_id), element)) {
        emit(kAcpStreamTextEvent, acp_stream_text_payload(in_.thread_id, in_.message_id, *piece));
      }
    }
    emit(kAcpPermissionRequestEvent,
         acp_permission_request_payload(in_.thread_id, in_.message_id, e));
  }

  void handle(ev::InteractionClosed& e) {
    using Reason = acp::InteractionCloseReason;
    if (e.tool_call_id) {
      std::lock_guard lock(in_.tool_calls->mutex);
      auto& record = record_of(*e.tool_call_id, "queued");
      if (e.kind == acp::InteractionKind::Permission) {
        std::string decision;
        if (e.reason == Reason::Cancelled) {
          decision = "cancelled";
        } else if (e.reason == Reason::Expired) {
          decision = "expired";
        } else {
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
    }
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
    if (e.reason == Reason::Expired) return "expired";
    std::optional<std::string> mapped;
    if (e.selected_option_id) {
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
    if (e.reason == Reason::Cancelled) return mapped.value_or("abandoned");
    return mapped.value_or("approved");
  }

  void handle(ev::StatusMessage& e) {
    emit(kAcpStatusEvent, acp_status_payload(in_.thread_id, e.text));
  }

  void handle(ev::TurnFinished&) {}

  ForwarderInput in_;
  bool thought_open_ = false;
  std::uint64_t next_order_ = 0;
};

constexpr std::array<std::string_view, 6> kTerminalToolStatuses = {
    "error", "failed", "success", "canceled", "completed", "cancelled"};

}  // namespace

void forward_session_events(ForwarderInput input) { Forwarder(std::move(input)).run(); }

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
  if (!failure_) return std::string("task was never started");
  if (thread_.joinable()) thread_.join();
  return *failure_;
}

TurnTask spawn_forwarder(ForwarderInput input) {
  return TurnTask([input = std::make_shared<ForwarderInput>(std::move(input))]() mutable {
    forward_session_events(std::move(*input));
  });
}

bool is_terminal_tool_status(std::string_view status) {
  const std::string lower = base::unicode::ascii_lowercase(status);
  return std::find(kTerminalToolStatuses.begin(), kTerminalToolStatuses.end(), lower) !=
         kTerminalToolStatuses.end();
}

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
  std::stable_sort(
      records.begin(), records.end(),
      [](const AcpToolCallRecord& a, const AcpToolCallRecord& b) { return a.order < b.order; });
  return records;
}

}  // namespace tarsk::app
