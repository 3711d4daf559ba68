/*
 * Checks the reader by comparing the events and errors it gives for literal bodies. Most cases go
 * through `read_blocks`, which runs a fresh reader over a list of blocks and ends the body, so one
 * body can be tried under different cuts. Tests that look at the state between calls drive a
 * reader directly. The limit tests mostly pass small limits so that the byte counts can be
 * followed by hand.
 */
#include "base/http/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarsk::base::http {
namespace {

// An expected event with neither id nor retry; cases that need those spell out the `SseEvent`.
SseEvent data_event(std::string data, std::string event = "") {
  return SseEvent{std::move(event), std::move(data), std::nullopt, std::nullopt};
}

// Both members can be filled at once: events completed before an error stay in the list.
struct ReadOutcome {
  std::vector<SseEvent> events;
  std::optional<SseError> error;
};

// Feeds the blocks in order, then ends the body.
ReadOutcome read_blocks(const std::vector<std::string>& blocks, SseReader reader = SseReader()) {
  ReadOutcome outcome;
  for (const std::string& block : blocks) {
    // Stops at the first error without calling `finish`, so an error found in `feed` is the one
    // reported.
    if (auto fed = reader.feed(block, outcome.events); !fed) {
      outcome.error = fed.error();
      return outcome;
    }
  }
  if (auto finished = reader.finish(outcome.events); !finished) outcome.error = finished.error();
  return outcome;
}

// Puts a block boundary between any two bytes, including inside a CRLF, a byte-order mark or a
// multi-byte character. An empty body gives no blocks, so only `finish` runs.
std::vector<std::string> one_byte_blocks(const std::string& body) {
  std::vector<std::string> blocks;
  for (char c : body) blocks.emplace_back(1, c);
  return blocks;
}

TEST(SseReaderTest, ReadsEventsWhereverTheBodyIsCut) {
  // Some expectations need a trace. The data lines "a", "b", "" and "" join to "a\nb\n\n". A
  // byte-order mark on a later line becomes part of the field name, which is then unknown, so that
  // line is ignored. A bare "id" gives an id of "", while "retry: 12x" gives no retry. The NUL
  // case passes its length, 17 (8 bytes for the id line, 9 for the rest), because a plain literal
  // would end at the NUL.
  static const struct {
    const char* name;
    std::string body;
    std::vector<SseEvent> events;
  } cases[] = {
      {"LF", "data: a\n\n", {data_event("a")}},
      {"CRLF", "data: a\r\n\r\n", {data_event("a")}},
      {"CR", "data: a\r\r", {data_event("a")}},
      {"mixed line ends", "event: x\rdata: 1\r\ndata:2\n\r\n", {data_event("1\n2", "x")}},
      {"CRLF is one line end", "data: a\r\ndata: b\r\n\r\n", {data_event("a\nb")}},
      {"data lines joined", "data: a\ndata:b\ndata\ndata:\n\n", {data_event("a\nb\n\n")}},
      {"one space dropped", "data:  x\n\n", {data_event(" x")}},
      {"comments ignored", ": keep-alive\r\ndata: a\n:another\n\n:tail\n", {data_event("a")}},
      {"unknown fields ignored", "foo: bar\nDATA: no\ndata: a\n\n", {data_event("a")}},
      {"blank line without data dispatches nothing but resets the name",
       "event: x\n\ndata: y\n\n",
       {data_event("y")}},
      {"name resets after each event",
       "event: x\ndata: 1\n\ndata: 2\n\n",
       {data_event("1", "x"), data_event("2")}},
      {"leading BOM removed",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "data: a\n\n",
       {data_event("a")}},
      {"BOM only on the first line",
       "data: a\n\n\xEF\xBB\xBF"
       "data: b\n\n",
       {data_event("a")}},
      {"BOM on the first line even when it is blank",
       "\xEF\xBB\xBF\n\xEF\xBB\xBF"
       "data: b\n\n",
       {}},
      {"final event without blank line",
       "data: a\n\ndata: last",
       {data_event("a"), data_event("last")}},
      {"final line ending in CR", "data: last\r", {data_event("last")}},
      {"final event after a line end", "event: e\ndata: last\n", {data_event("last", "e")}},
      {"multi-byte characters",
       "data: \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80\n\n",
       {data_event("\xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80")}},
      {"id and retry",
       "id: 7\nretry: 3000\ndata: a\n\nretry: 12x\nid\ndata: b\n\n",
       {SseEvent{"", "a", "7", 3000}, SseEvent{"", "b", "", std::nullopt}}},
      {"id with NUL ignored", std::string("id: a\0b\ndata: x\n\n", 17), {data_event("x")}},
      {"empty body", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadOutcome whole = read_blocks({c.body});
    EXPECT_FALSE(whole.error.has_value()) << whole.error->message;
    EXPECT_EQ(whole.events, c.events);
    // The same events must come out when every line is assembled in `partial_` and every CR ends
    // its block.
    ReadOutcome bytewise = read_blocks(one_byte_blocks(c.body));
    EXPECT_FALSE(bytewise.error.has_value()) << bytewise.error->message;
    EXPECT_EQ(bytewise.events, c.events);
  }
}

// The LFs opening the second, third and fourth blocks each complete the CR before them. The CR in
// the third block is the blank line that hands out "a\nb"; the last LF adds nothing.
TEST(SseReaderTest, CrAndLfInDifferentBlocksAreOneLineEnd) {
  // Were the LF taken as a second line end, "a" would be dispatched alone.
  EXPECT_EQ(read_blocks({"data: a\r", "\ndata: b\r", "\n\r", "\n"}).events,
            (std::vector<SseEvent>{data_event("a\nb")}));
}

TEST(SseReaderTest, HandsOutEventsAsSoonAsTheirBlankLineArrives) {
  SseReader reader;
  std::vector<SseEvent> events;
  ASSERT_TRUE(reader.feed("data: 1\n\ndata: 2\n", events).has_value());
  EXPECT_EQ(events, (std::vector<SseEvent>{data_event("1")}));
  // The CR alone is the blank line, so the second event must be out before the LF is known.
  ASSERT_TRUE(reader.feed("\r", events).has_value());
  EXPECT_EQ(events, (std::vector<SseEvent>{data_event("1"), data_event("2")}));
  // The leading LF is the other half of that CR and is dropped; the id line after it opens a new
  // event.
  ASSERT_TRUE(reader.feed("\nid: 9\ndata: 3\n\n", events).has_value());
  EXPECT_EQ(events.size(), 3u);
  EXPECT_EQ(reader.last_event_id(), "9");
  // The third event was already closed by its blank line, so ending the body must not hand it out
  // again.
  ASSERT_TRUE(reader.finish(events).has_value());
  EXPECT_EQ(events.size(), 3u);
}

TEST(SseReaderTest, InvalidUtf8FailsTheStreamAfterTheEventsBeforeIt) {
  // 0xFF occurs nowhere in UTF-8, ED A0 80 would encode the surrogate U+D800, and E4 BD is the
  // start of a three-byte character. The last case has no line end, so its error comes from
  // `finish`, not `feed`.
  static const struct {
    const char* name;
    std::vector<std::string> blocks;
    std::vector<SseEvent> events;
  } cases[] = {
      {"invalid byte", {"data: a\n\ndata: \xff\n\n"}, {data_event("a")}},
      {"surrogate", {"data: \xed\xa0\x80\n\n"}, {}},
      {"cut off at the end of the body", {"data: a\n\ndata: \xe4\xbd"}, {data_event("a")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadOutcome outcome = read_blocks(c.blocks);
    EXPECT_EQ(outcome.events, c.events);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(*outcome.error,
              (SseError{SseError::Kind::InvalidUtf8, "Invalid UTF-8 in stream event"}));
  }
}

// "data: " takes 6 bytes, so ten digits make a line of exactly 16; the line end is not counted.
TEST(SseReaderTest, CapsTheLineLength) {
  const SseError too_long{SseError::Kind::LineTooLong, "Stream line longer than 16 bytes"};
  // Exactly at the cap: fine, also when it arrives in pieces.
  EXPECT_EQ(read_blocks({"data: 0123456789\n\n"}, SseReader(16)).events,
            (std::vector<SseEvent>{data_event("0123456789")}));
  // 11 bytes are held from the first block and 5 join them. The last block's first LF completes
  // the CR, and its second is the blank line.
  EXPECT_EQ(read_blocks({"data: 01234", "56789\r", "\n\n"}, SseReader(16)).events,
            (std::vector<SseEvent>{data_event("0123456789")}));

  // Each line has 17 bytes, and each case meets a different check: a line whole in one block, one
  // completed from two blocks, and one whose end never arrives.
  for (const std::vector<std::string>& blocks : std::vector<std::vector<std::string>>{
           {"data: 0123456789a\n\n"}, {"data: 01234", "56789a\n\n"}, {"data: 0123456789a"}}) {
    ReadOutcome outcome = read_blocks(blocks, SseReader(16));
    EXPECT_EQ(outcome.error, too_long);
    EXPECT_TRUE(outcome.events.empty());
  }

  // A line without an end fails as soon as it passes the cap, and the reader
  // stays failed.
  SseReader reader(16);
  std::vector<SseEvent> events;
  // Leaves 10 bytes waiting in `partial_`; the next 7 bring the line to 17.
  ASSERT_TRUE(reader.feed("data: 1\n\ndata: 0123", events).has_value());
  EXPECT_EQ(reader.feed("456789a", events), std::unexpected(too_long));
  // Line ends would be harmless input to a working reader, so this shows the stored error being
  // returned before the bytes are looked at.
  EXPECT_EQ(reader.feed("\n\n", events), std::unexpected(too_long));
  EXPECT_EQ(reader.finish(events), std::unexpected(too_long));
  EXPECT_EQ(events, (std::vector<SseEvent>{data_event("1")}));
}

// The line limit of 32 is out of reach here, so only the event limit of 12 can fail.
TEST(SseReaderTest, CapsTheDataOfOneEvent) {
  const SseError too_long{SseError::Kind::EventTooLong, "Stream event longer than 12 bytes"};
  // Twelve bytes with the line feeds that join the lines: fine.
  EXPECT_EQ(read_blocks({"data: 0123\ndata: 45\ndata: 6789\n\n"}, SseReader(32, 12)).events,
            (std::vector<SseEvent>{data_event("0123\n45\n6789")}));
  // The cap counts one event's data: the next event starts again from none.
  EXPECT_EQ(read_blocks({"data: 0123456789ab\n\ndata: 0123456789ab\n\n"}, SseReader(32, 12))
                .events.size(),
            2u);
  // Past it, in one block or many, the events before it still go out.
  for (const std::vector<std::string>& blocks : std::vector<std::vector<std::string>>{
           {"data: 1\n\ndata: 0123456789\ndata: ab\n\n"},
           {"data: 1\n\n", "data: 0123456789\n", "data:", " ab", "\n"},
           {"data: 1\n\ndata: 0123456789\n", "data: ab"}}) {
    // The data would come to 10 + 1 + 2 = 13 bytes. The second case also cuts between the colon
    // and its space, which must still be dropped, and the third exceeds the limit only in
    // `finish`, as its last line has no end.
    ReadOutcome outcome = read_blocks(blocks, SseReader(32, 12));
    EXPECT_EQ(outcome.error, too_long);
    EXPECT_EQ(outcome.events, (std::vector<SseEvent>{data_event("1")}));
  }
}

TEST(SseReaderTest, DefaultCapIsSixteenMebibytes) {
  constexpr std::size_t kCap = std::size_t{16} << 20;
  // Six bytes short of the limit, to leave room for "data: ".
  const std::string payload(kCap - 6, 'x');
  SseReader reader;
  std::vector<SseEvent> events;
  ASSERT_TRUE(reader.feed("data: " + payload.substr(0, 1000), events).has_value());
  // 1,006 bytes are already held, so this line passes only if the held and new bytes together may
  // reach exactly 16 MiB.
  ASSERT_TRUE(reader.feed(payload.substr(1000) + "\n\n", events).has_value());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data.size(), payload.size());

  // One byte more, on the same reader: the line is over the limit by itself, without a line end.
  EXPECT_EQ(reader.feed("data: " + payload + "y", events),
            std::unexpected(
                SseError{SseError::Kind::LineTooLong, "Stream line longer than 16777216 bytes"}));
}

}  // namespace
}  // namespace tarsk::base::http
