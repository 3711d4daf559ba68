// The server-sent event reader.
//
// Whatever the input and wherever the body is cut into blocks (a CR and its
// LF in different blocks included), the reader hands out the same events,
// the same error and the same last event id as when it reads the body in one
// block; an event is handed out only with data; after an error every later
// call gives that error. Readers with a small line limit or a small limit
// on an event's data hold to the same rules, and no event's data is longer
// than its limit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/http/sse.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::sse_target {
namespace {

using tarsk::base::http::SseError;
using tarsk::base::http::SseEvent;
using tarsk::base::http::SseReader;

struct Outcome {
  std::vector<SseEvent> events;
  std::optional<SseError> error;
  std::string last_id;
  bool operator==(const Outcome&) const = default;
};

Outcome read_in_pieces(const std::vector<std::string_view>& pieces, std::size_t limit,
                       std::size_t event_limit) {
  SseReader reader(limit, event_limit);
  Outcome outcome;
  for (std::string_view piece : pieces) {
    auto fed = reader.feed(piece, outcome.events);
    if (!fed) {
      outcome.error = fed.error();
      // Stays failed.
      std::vector<SseEvent> more;
      auto again = reader.feed("data: x\n\n", more);
      FUZZ_CHECK(!again && again.error() == *outcome.error && more.empty());
      auto finished = reader.finish(more);
      FUZZ_CHECK(!finished && finished.error() == *outcome.error && more.empty());
      outcome.last_id = reader.last_event_id();
      return outcome;
    }
  }
  auto finished = reader.finish(outcome.events);
  if (!finished) outcome.error = finished.error();
  outcome.last_id = reader.last_event_id();
  return outcome;
}

void check_reader(std::string_view body, std::size_t limit,
                  std::size_t event_limit = SseReader::kDefaultMaxEventBytes) {
  const Outcome whole = read_in_pieces({body}, limit, event_limit);
  for (const SseEvent& event : whole.events) {
    if (event.id) FUZZ_CHECK(event.id->find('\0') == std::string_view::npos);
    FUZZ_CHECK(event.data.size() <= event_limit);
  }
  if (whole.error) FUZZ_CHECK(!whole.error->message.empty());

  FUZZ_CHECK(read_in_pieces(tarsk::fuzz::split_pieces(body), limit, event_limit) == whole);

  std::vector<std::string_view> bytes;
  bytes.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
  FUZZ_CHECK(read_in_pieces(bytes, limit, event_limit) == whole);
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(sse)(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = tarsk::fuzz::as_text(data, size);
  check_reader(body, SseReader::kDefaultMaxLineBytes);
  check_reader(body, 32);
  check_reader(body, SseReader::kDefaultMaxLineBytes, 40);
  return 0;
}

}  // namespace tarsk::fuzz::sse_target
