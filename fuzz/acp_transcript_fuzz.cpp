// A turn's transcript as the event forwarder writes it from what an agent
// sends: the markup builders (escaping, a tool call's name and title, raw
// input and output, the plan-review element), the plan status rewrite, and
// the forwarder over a run of events made from the input.
//
// The input is cut at NUL bytes into events; each one's first byte picks its
// kind (text, thought, tool call, tool update, plan review, its closing) and
// the rest, cut at 0x01 bytes, gives its fields (a field that reads as JSON
// is the raw value; bytes that are not UTF-8 become U+FFFD, as the JSON
// reader of the connection never hands such text on).
//
// Whatever the input: escaped texts hold no markup character and unescape
// back; a title holds no line break and at most 160 characters and "…"; a
// name is "tool", the kind or one word of at most 32 bytes; the plan status
// rewrite changes only the opening tag and is idempotent; without a plan
// review's closing the transcript is exactly the streamed pieces joined;
// one acp-tool-call per tool call event; the records' first-seen numbers are
// distinct and below the number of ids. The forwarder runs twice, with the
// turn's real bound and with a small one (2 KiB): the transcript and the
// records' texts stay within the bound (but for a thought's closing), and a
// turn that passed it says so with the bound's error and has sent no more
// tool calls than it was given.

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/acp/acp_event_forwarder.hpp"
#include "app/commands/acp/acp_events.hpp"
#include "app/commands/acp/acp_transcript.hpp"
#include "base/json/parse.hpp"
#include "base/unicode.hpp"
#include "fuzz/fuzz_check.hpp"
#include "platform/event_sink.hpp"

namespace tarsk::fuzz::acp_transcript_target {
namespace {

using namespace tarsk;
using base::json::Json;
namespace ev = acp::events;

std::vector<std::string_view> cut(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    out.push_back(
        text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string unescape(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (auto [entity, ch] : std::array<std::pair<std::string_view, char>, 4>{
             {{"&amp;", '&'}, {"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}}}) {
      if (std::string_view(text).substr(i, entity.size()) == entity) {
        out += ch;
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

Json raw_of(std::string_view field) {
  auto parsed = base::json::parse(field);
  if (parsed) return std::move(*parsed);
  return Json{{"rawInput", std::string(field)}};
}

// Texts reach the forwarder from JSON the connection read, so they are
// UTF-8; the interface's events carry them as such.
std::optional<std::string> field(const std::vector<std::string_view>& fields, std::size_t i) {
  if (i >= fields.size()) return std::nullopt;
  return base::unicode::to_utf8_lossy(fields[i]);
}

void check_markup(std::string_view text) {
  const std::string escaped = app::escape_html(text);
  const std::string attr = app::escape_html_attr(text);
  FUZZ_CHECK(escaped.find_first_of("<>") == std::string::npos);
  FUZZ_CHECK(attr.find_first_of("<>\"") == std::string::npos);
  FUZZ_CHECK(unescape(attr) == text);
  FUZZ_CHECK(unescape(escaped) == text);

  const auto fields = cut(text, '\x01');
  const auto title = field(fields, 0);
  const auto kind = field(fields, 1);
  const Json raw = fields.size() > 2 ? raw_of(fields[2]) : Json::object();
  const std::string shown = unescape(app::tool_call_display_title(title, raw));
  FUZZ_CHECK(shown.find_first_of("\r\n") == std::string::npos);
  FUZZ_CHECK(base::unicode::count_code_points(shown) <= 161);
  const std::string name = app::tool_call_display_name(title, kind);
  if (!(kind && !kind->empty() && name == *kind) && name != "tool") {
    FUZZ_CHECK(name.size() <= 32 && title && title->find(name) != std::string::npos);
  }
  (void)app::tool_raw_input(raw);
  (void)app::tool_raw_output(raw);

  // The rewrite touches the opening tag only, and twice is once.
  const std::string id = field(fields, 3).value_or("r");
  std::string transcript = std::string(text) + app::plan_review_element(id, "m", title, raw);
  for (auto status : {"approved", "cancelled", "abandoned", "expired"}) {
    std::string once = transcript;
    app::rewrite_plan_status(once, id, status);
    std::string twice = once;
    app::rewrite_plan_status(twice, id, status);
    FUZZ_CHECK(once == twice);
    const auto needle = transcript.find("id=\"" + app::escape_html_attr(id) + "\"");
    FUZZ_CHECK(needle != std::string::npos);
    const auto tag = transcript.rfind("<acp-plan", needle);
    if (tag != std::string::npos) {
      FUZZ_CHECK(once.compare(0, tag, transcript, 0, tag) == 0);
      const auto end = transcript.find('>', tag);
      if (end != std::string::npos) {
        const std::size_t rest = transcript.size() - end - 1;
        FUZZ_CHECK(once.size() >= rest &&
                   once.compare(once.size() - rest, rest, transcript, end + 1, rest) == 0);
      }
    }
  }
}

const core::DbPool& scratch_database() {
  struct Scratch {
    std::filesystem::path dir = fuzz::scratch_folder("transcript");
    std::optional<core::DbPool> pool;
    Scratch() { pool = core::DbPool::connect(dir / "scratch.db").value(); }
    ~Scratch() {
      pool.reset();
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  };
  static Scratch scratch;
  return *scratch.pool;
}

// What one run of the forwarder is given and counted from the input.
struct Turn {
  acp::EventReceiver events;
  std::size_t tool_events = 0;
  bool plan_closed = false;
  std::set<std::string> ids;
};

Turn events_of(std::string_view input, bool check) {
  auto [tx, rx] = base::sync::fifo<acp::RuntimeEvent>();
  Turn turn{std::move(rx), 0, false, {}};
  for (std::string_view piece : cut(input, '\0')) {
    if (piece.empty()) continue;
    if (check) check_markup(piece.substr(1));
    const auto fields = cut(piece.substr(1), '\x01');
    const std::string first = *field(fields, 0);
    switch (static_cast<unsigned char>(piece[0]) % 6) {
      case 0:
        (void)tx.send(ev::AgentText{first});
        break;
      case 1:
        (void)tx.send(ev::AgentThought{first});
        break;
      case 2:
        ++turn.tool_events;
        turn.ids.insert(first);
        (void)tx.send(ev::ToolCallStarted{first, field(fields, 1), field(fields, 2),
                                          field(fields, 3),
                                          fields.size() > 4 ? raw_of(fields[4]) : Json::object()});
        break;
      case 3:
        turn.ids.insert(first);
        (void)tx.send(ev::ToolCallUpdated{first, field(fields, 1),
                                          fields.size() > 2 ? raw_of(fields[2]) : Json()});
        break;
      case 4:
        (void)tx.send(ev::InteractionRequested{first,
                                               acp::InteractionKind::PlanReview,
                                               field(fields, 1),
                                               field(fields, 2),
                                               fields.size() > 3 ? raw_of(fields[3]) : Json(),
                                               {}});
        break;
      default: {
        const unsigned char selector = fields.size() > 1 && !fields[1].empty() ? fields[1][0] : 0;
        const auto kind = static_cast<acp::InteractionKind>(selector % 3);
        const auto tool = field(fields, 2);
        if (tool) turn.ids.insert(*tool);
        turn.plan_closed = turn.plan_closed || kind == acp::InteractionKind::PlanReview;
        (void)tx.send(ev::InteractionClosed{
            first, kind, tool, static_cast<acp::InteractionCloseReason>(selector / 3 % 3),
            field(fields, 3), field(fields, 4), field(fields, 5)});
      }
    }
  }
  return turn;
}

// A small bound on the turn's text, so that inputs pass it.
constexpr std::size_t kSmallBound = 2048;

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(acp_transcript)(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const std::size_t bound : {app::kMaxReplyTextBytes, kSmallBound}) {
    Turn turn = events_of(input, bound == app::kMaxReplyTextBytes);
    platform::RecordingEventSink sink;
    app::AppHandle handle;
    handle.events = &sink;
    auto transcript = std::make_shared<app::TurnTranscript>();
    auto table = std::make_shared<app::ToolCallTable>();
    app::forward_session_events({handle, "thread", "message", std::move(turn.events), transcript,
                                 table, scratch_database(), nullptr, bound});

    std::string streamed;
    for (const auto& e : sink.named(app::kAcpStreamTextEvent)) {
      streamed += base::json::parse(e.payload)->at("text").get<std::string>();
    }
    // Within the bound, but for the closing of a thought left open (a plan
    // review's status rewritten in place may add a letter or two).
    const std::size_t most = bound + app::kAcpThinkCloseAtEnd.size();
    if (!turn.plan_closed) {
      FUZZ_CHECK(streamed == transcript->text);
      FUZZ_CHECK(transcript->text.size() <= most);
    }
    if (transcript->failure) {
      FUZZ_CHECK(*transcript->failure == app::reply_too_large_text(bound));
      FUZZ_CHECK(sink.named(app::kAcpToolCallEvent).size() <= turn.tool_events);
    } else {
      FUZZ_CHECK(sink.named(app::kAcpToolCallEvent).size() == turn.tool_events);
    }
    std::set<std::uint64_t> orders;
    std::size_t held = transcript->text.size();
    for (const auto& [id, record] : table->records) {
      FUZZ_CHECK(record.tool_call_id == id);
      FUZZ_CHECK(record.order < turn.ids.size());
      FUZZ_CHECK(orders.insert(record.order).second);
      held += id.size() + record.tool_name.size() + record.status.size() +
              record.input.value_or("").size() + record.output.value_or("").size();
    }
    FUZZ_CHECK(table->records.size() <= turn.ids.size());
    if (!turn.plan_closed) FUZZ_CHECK(held <= most);
  }
  return 0;
}

}  // namespace tarsk::fuzz::acp_transcript_target
