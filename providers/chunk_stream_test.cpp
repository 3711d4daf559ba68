// The stream task and ChunkStream: terminal items, bounded buffering,
// cancellation on drop; and the SSE events of a real streamed body.

#include "providers/chunk_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "providers/http_client.hpp"
#include "providers/sse_events.hpp"
#include "tests/support/fake_http_server.hpp"

namespace tarsk::providers {
namespace {

using namespace std::chrono_literals;
using core::ChatStreamChunk;
using testing::FakeConnection;
using testing::FakeHttpServer;
using ::testing::StartsWith;
using Kind = ChunkStream::Next::Kind;

ChatStreamChunk content(std::string text) {
  ChatStreamChunk chunk;
  chunk.content = std::move(text);
  return chunk;
}

ChatStreamChunk done_chunk() {
  ChatStreamChunk chunk;
  chunk.done = true;
  chunk.finish_reason = core::FinishReason::Stop;
  return chunk;
}

// Everything the stream gives, as texts: "content:x", "done", "error:…".
std::vector<std::string> drain(ChunkStream& stream) {
  std::vector<std::string> out;
  for (int guard = 0; guard < 1000; ++guard) {
    auto next = stream.next(StreamClock::now() + 10s);
    if (next.kind == Kind::End) return out;
    if (next.kind == Kind::TimedOut) {
      out.push_back("timed out");
      return out;
    }
    const ChunkItem& item = *next.item;
    if (!item) {
      out.push_back("error:" + item.error().message());
    } else if (item->done) {
      out.push_back("done");
    } else {
      out.push_back("content:" + item->content.value_or(""));
    }
  }
  return out;
}

TEST(ChunkStreamTest, TerminalItemRules) {
  static const struct {
    const char* name;
    void (*task)(ChunkSender&);
    std::vector<std::string> expected;
  } cases[] = {
      {"done then nothing",
       [](ChunkSender& out) {
         out.send_chunk(content("a"));
         out.send_chunk(done_chunk());
       },
       {"content:a", "done"}},
      {"only content",
       [](ChunkSender& out) {
         out.send_chunk(content("a"));
         out.send_chunk(content("b"));
       },
       {"content:a", "content:b", "error:Stream ended without a protocol terminal event"}},
      {"nothing", [](ChunkSender&) {}, {"error:Stream ended without a protocol terminal event"}},
      {"error ends it",
       [](ChunkSender& out) {
         out.send_chunk(content("a"));
         out.send_error(core::CoreError::provider("Malformed stream event"));
         out.send_chunk(content("late"));
       },
       {"content:a", "error:Malformed stream event"}},
      {"nothing after done",
       [](ChunkSender& out) {
         out.send_chunk(done_chunk());
         out.send_chunk(content("late"));
         out.send_error(core::CoreError::provider("late"));
       },
       {"done"}},
      {"task throws",
       [](ChunkSender& out) {
         out.send_chunk(content("a"));
         throw std::runtime_error("boom");
       },
       {"content:a", "error:Stream ended without a protocol terminal event"}},
  };
  for (const auto& c : cases) {
    ChunkStream stream = spawn_provider_stream(c.task);
    EXPECT_EQ(drain(stream), c.expected) << c.name;
    EXPECT_TRUE(stream.terminated()) << c.name;
    EXPECT_EQ(stream.next().kind, Kind::End) << c.name;
  }
}

TEST(ChunkStreamTest, FromErrorYieldsThatErrorOnce) {
  ChunkStream stream = ChunkStream::from_error(core::CoreError::provider("Invalid proxy URL: x"));
  EXPECT_EQ(drain(stream), std::vector<std::string>{"error:Invalid proxy URL: x"});
}

TEST(ChunkStreamTest, NextWaitsUntilItsDeadline) {
  testing::Signal go;
  ChunkStream stream = spawn_provider_stream([&](ChunkSender& out) {
    go.wait(10s);
    out.send_chunk(done_chunk());
  });
  auto early = stream.next(StreamClock::now() + 50ms);
  EXPECT_EQ(early.kind, Kind::TimedOut);
  go.notify();
  auto next = stream.next(StreamClock::now() + 10s);
  ASSERT_EQ(next.kind, Kind::Item);
  EXPECT_TRUE((*next.item)->done);
}

// A source the task hands over: each pull gives the next step's items (or
// times out, or throws), on the thread that pulls.
class ScriptedSource final : public ChunkSource {
 public:
  struct Step {
    std::vector<ChatStreamChunk> items;  // none: the pull times out
    bool throws = false;
  };
  ScriptedSource(std::vector<Step> steps, std::vector<std::thread::id>& pulled_on,
                 std::atomic<bool>& destroyed)
      : steps_(std::move(steps)), pulled_on_(pulled_on), destroyed_(destroyed) {}
  ~ScriptedSource() override { destroyed_ = true; }

  Pull pull(std::vector<ChunkItem>& out, StreamDeadline) override {
    pulled_on_.push_back(std::this_thread::get_id());
    const Step step = steps_.at(next_++);
    for (const auto& item : step.items) out.push_back(item);
    if (step.throws) throw std::runtime_error("boom");
    return step.items.empty() ? Pull::TimedOut : Pull::Items;
  }

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  std::vector<std::thread::id>& pulled_on_;
  std::atomic<bool>& destroyed_;
};

// A handed-over reading: the items sent before it come first, then the
// source's, read on the consumer's own thread with its deadlines; the task
// can send nothing after it; the source goes with the terminal item, with
// the stream when it is dropped first, and a source that fails ends the
// stream as a failed task does.
TEST(ChunkStreamTest, AHandedOverReadingIsReadByTheConsumer) {
  using Step = ScriptedSource::Step;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> expected;
  } cases[] = {
      {"to its terminal item",
       {{{content("a"), content("b")}}, {}, {{done_chunk(), content("after the end")}}},
       {"content:before", "content:a", "content:b", "timed out", "done"}},
      {"failing",
       {{{content("a")}, true}},
       {"content:before", "content:a", "error:Stream ended without a protocol terminal event"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::thread::id> pulled_on;
    std::atomic<bool> destroyed{false};
    std::atomic<bool> sent_after{true};
    ChunkStream stream = spawn_provider_stream([&](ChunkSender& out) {
      out.send_chunk(content("before"));
      ASSERT_TRUE(out.hand_over(std::make_unique<ScriptedSource>(c.steps, pulled_on, destroyed)));
      sent_after = out.send_chunk(content("sent after"));
    });
    std::vector<std::string> got;
    for (int guard = 0; guard < 20 && !stream.terminated(); ++guard) {
      auto next = stream.next(StreamClock::now() + 10s);
      if (next.kind == Kind::TimedOut) {
        got.push_back("timed out");
      } else if (!*next.item) {
        got.push_back("error:" + next.item->error().message());
      } else {
        got.push_back((*next.item)->done ? "done" : "content:" + *(*next.item)->content);
      }
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(stream.next().kind, Kind::End);
    EXPECT_TRUE(destroyed.load());
    // The task may still be on its way out: dropping the stream waits for it.
    { ChunkStream done = std::move(stream); }
    EXPECT_FALSE(sent_after.load());
    EXPECT_EQ(pulled_on.size(), c.steps.size());
    for (const auto& id : pulled_on) EXPECT_EQ(id, std::this_thread::get_id());
  }
  // Dropped before its source was taken: the source goes with the stream.
  std::atomic<bool> destroyed{false};
  std::vector<std::thread::id> pulled_on;
  testing::Signal handed;
  {
    ChunkStream stream = spawn_provider_stream([&](ChunkSender& out) {
      out.hand_over(std::make_unique<ScriptedSource>(std::vector<Step>{}, pulled_on, destroyed));
      handed.notify();
    });
    ASSERT_TRUE(handed.wait(10s));
    EXPECT_FALSE(destroyed.load());
  }
  EXPECT_TRUE(destroyed.load());
  EXPECT_TRUE(pulled_on.empty());
}

TEST(ChunkStreamTest, ChannelIsBoundedAndDropStopsABlockedTask) {
  std::atomic<int> sent{0};
  std::atomic<bool> last_send_result{true};
  testing::Signal returned;
  {
    ChunkStream stream = spawn_provider_stream(
        [&](ChunkSender& out) {
          for (int i = 0; i < 100; ++i) {
            if (!out.send_chunk(content(std::to_string(i)))) {
              last_send_result = false;
              break;
            }
            ++sent;
          }
          returned.notify();
        },
        3);
    // Waits, in short steps and at most 5 s, until `count` sends went through.
    const auto sends_reach = [&](int count) {
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (sent.load() < count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      return sent.load();
    };
    EXPECT_EQ(sends_reach(3), 3);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sent.load(), 3);  // the fourth send waits for room
    auto first = stream.next(StreamClock::now() + 1s);
    ASSERT_EQ(first.kind, Kind::Item);
    EXPECT_EQ((*first.item)->content, "0");
    EXPECT_EQ(sends_reach(4), 4);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sent.load(), 4);  // and the fifth waits again
    EXPECT_FALSE(returned.is_set());
  }
  // Dropping the stream woke the waiting send, which gave false.
  EXPECT_TRUE(returned.is_set());
  EXPECT_FALSE(last_send_result.load());
  EXPECT_EQ(sent.load(), 4);
}

// Items carrying much text: the channel holds no more text than its byte
// bound (one item over the bound still passes), however few items that is.
TEST(ChunkStreamTest, ChannelIsBoundedInTextToo) {
  const std::string mebibyte(std::size_t{1} << 20, 'x');
  std::atomic<int> sent{0};
  ChunkStream stream = spawn_provider_stream([&](ChunkSender& out) {
    for (int i = 0; i < 64; ++i) {
      if (!out.send_chunk(content(mebibyte))) return;
      ++sent;
    }
    out.send_chunk(done_chunk());
  });
  const int bound = static_cast<int>(kChunkChannelBytes / mebibyte.size());
  // The task fills the channel up to its bound and waits there (given a
  // moment more, it would have gone past a bound that did not hold).
  for (int i = 0; i < 600 && sent.load() < bound; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sent.load(), bound);
  // Each item taken makes room for the next; all of them come, in order.
  int taken = 0;
  for (;;) {
    auto next = stream.next(StreamClock::now() + 10s);
    ASSERT_EQ(next.kind, Kind::Item);
    ASSERT_TRUE(*next.item);
    if ((*next.item)->done) break;
    EXPECT_EQ((*next.item)->content->size(), mebibyte.size());
    ++taken;
    EXPECT_LE(sent.load(), taken + bound);
  }
  EXPECT_EQ(taken, 64);

  // One item larger than the bound alone.
  ChunkStream big = spawn_provider_stream([&](ChunkSender& out) {
    out.send_chunk(content(std::string(kChunkChannelBytes * 2, 'y')));
    out.send_chunk(done_chunk());
  });
  EXPECT_EQ(drain(big).size(), 2u);
  EXPECT_EQ(drain(*std::make_unique<ChunkStream>(
                ChunkStream::from_error(core::CoreError::provider("x")))),
            std::vector<std::string>{"error:x"});
}

// ---- Over HTTP ----

// A stream task the way the adapters write one: send, check the status,
// turn each event's data into a content chunk, "[DONE]" into the terminal
// chunk.
StreamTask sse_task(HttpClient client, std::string url) {
  return [client = std::move(client), url = std::move(url)](ChunkSender& out) {
    auto response = client.send(new_request("POST", url), out.stop_token());
    if (!response) {
      out.send_error(request_failed_error(response.error()));
      return;
    }
    if (!response->is_success()) {
      out.send_error(core::CoreError::provider(
          status_error_text("OpenAI API", response->status(), response->text().value_or(""))));
      return;
    }
    SseEventStream events(std::move(*response), 64);
    while (auto item = events.next()) {
      if (!*item) {
        out.send_error(item->error());
        return;
      }
      if ((*item)->data == "[DONE]") {
        out.send_chunk(done_chunk());
        return;
      }
      if (!out.send_chunk(content((*item)->data))) return;
    }
  };
}

// The task and the consumer racing through a small channel, the task
// sending one item at a time or in batches larger than the channel, the
// consumer sometimes only polling (a deadline already passed) and sometimes
// slower than the task: every item comes once and in order, the task is
// never more than `capacity` items ahead, nothing sent after the terminal
// item shows, and no wake-up is lost (a lost one would leave the consumer
// timed out).
TEST(ChunkStreamTest, ItemsRaceThroughASmallChannelInOrderWithinTheBound) {
  constexpr int kItems = 10000;
  constexpr std::size_t kCapacity = 4;
  for (const bool batches : {false, true}) {
    for (const bool slow_consumer : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "batches " << batches << ", slow " << slow_consumer);
      std::atomic<int> sent{0};
      ChunkStream stream = spawn_provider_stream(
          [&](ChunkSender& out) {
            std::vector<ChunkItem> batch;
            for (int i = 0; i < kItems; ++i) {
              if (i % 997 == 0) std::this_thread::yield();
              if (!batches) {
                if (!out.send_chunk(content(std::to_string(i)))) return;
                sent.fetch_add(1);
                continue;
              }
              batch.push_back(content(std::to_string(i)));
              if (batch.size() > static_cast<std::size_t>(i % 9)) {
                const int size = static_cast<int>(batch.size());
                if (!out.send_all(batch)) return;
                EXPECT_TRUE(batch.empty());
                sent.fetch_add(size);
              }
            }
            batch.push_back(done_chunk());
            batch.push_back(content("after the end"));
            out.send_all(batch);
          },
          kCapacity);
      int received = 0;
      int polls = 0;
      bool done = false;
      while (!done) {
        const bool poll = received % 7 == 3 && polls++ % 2 == 0;
        auto next = stream.next(poll ? StreamClock::now() : StreamClock::now() + 30s);
        if (next.kind == Kind::TimedOut) {
          ASSERT_TRUE(poll) << "stalled after " << received << " items";
          continue;
        }
        ASSERT_EQ(next.kind, Kind::Item);
        ASSERT_TRUE(next.item->has_value());
        if ((*next.item)->done) {
          done = true;
          continue;
        }
        ASSERT_EQ((*next.item)->content, std::to_string(received));
        ++received;
        ASSERT_LE(sent.load(), received + static_cast<int>(kCapacity));
        if (slow_consumer && received % 5 == 0) std::this_thread::yield();
      }
      EXPECT_EQ(received, kItems);
      EXPECT_EQ(stream.next(StreamClock::now() + 1s).kind, Kind::End);
    }
  }
}

TEST(ChunkStreamHttpTest, ChunksArriveBeforeTheServerSendsTheNext) {
  testing::Signal client_got_first;
  std::atomic<bool> server_waited{false};
  FakeHttpServer server([&](FakeConnection& connection) {
    if (!connection.read_request()) return;
    connection.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    connection.write_sse("one");
    server_waited = client_got_first.wait(5s);
    connection.write_sse("two");
    connection.write_sse("[DONE]");
    connection.end_chunks();
  });
  ChunkStream stream = spawn_provider_stream(sse_task(HttpClient(), server.url("/v1/chat")));
  auto first = stream.next(StreamClock::now() + 5s);
  ASSERT_EQ(first.kind, Kind::Item);
  EXPECT_EQ((*first.item)->content, "one");
  client_got_first.notify();
  EXPECT_EQ(drain(stream), (std::vector<std::string>{"content:two", "done"}));
  EXPECT_TRUE(server_waited);
}

// A reading handed to the consumer takes what the engine brought a slice at
// a time and hands the engine's buffers back: a body written in one piece of
// several MiB, with events of every size up to one larger than a slice and
// multibyte text cut by the slices, comes out whole, in order, over several
// streams that each reuse the engine's buffers.
TEST(ChunkStreamHttpTest, AHandedOverReadingGivesEveryEventOfLargePiecesWhole) {
  std::vector<std::string> texts;
  std::string body;
  for (std::size_t i = 0; body.size() < (std::size_t{3} << 20); ++i) {
    std::string text = i % 1000 == 999 ? std::string(200 << 10, 'L') + "é"
                                       : "piece " + std::to_string(i) + " 日本語😀";
    body += "event: text\ndata: " + text + "\n\n";
    texts.push_back(std::move(text));
  }
  body += "data: [DONE]\n\n";
  FakeHttpServer server([&](FakeConnection& connection) {
    while (connection.read_request()) {
      connection.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
      connection.write_chunk(body);
      connection.end_chunks();
    }
  });
  const auto task = [&](ChunkSender& out) {
    auto response =
        HttpClient().send(new_request("POST", server.url("/v1/chat")), out.stop_token());
    if (!response) return;
    hand_over_event_reading(
        out, parse_sse_events(std::move(*response)), 0,
        [](int&, const SseEvent& event, std::vector<ChunkItem>& items) {
          if (event.data == "[DONE]") {
            items.push_back(done_chunk());
            return true;
          }
          items.push_back(content(event.data));
          return false;
        },
        [](int&, std::vector<ChunkItem>&) {}, [](core::CoreError error) { return error; });
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ChunkStream stream = spawn_provider_stream(task);
    std::size_t matched = 0;
    bool done = false;
    while (!done) {
      auto next = stream.next(StreamClock::now() + 10s);
      ASSERT_EQ(next.kind, Kind::Item);
      ASSERT_TRUE(*next.item) << next.item->error().message();
      done = (*next.item)->done;
      if (!done) {
        ASSERT_LT(matched, texts.size());
        ASSERT_EQ((*next.item)->content, texts[matched]);
        ++matched;
      }
    }
    EXPECT_EQ(matched, texts.size());
  }
}

TEST(ChunkStreamHttpTest, DroppingTheStreamClosesTheConnection) {
  testing::Signal disconnected;
  FakeHttpServer server([&](FakeConnection& connection) {
    if (!connection.read_request()) return;
    connection.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    connection.write_sse("one");
    if (connection.wait_for_disconnect(10s)) disconnected.notify();
  });
  {
    ChunkStream stream = spawn_provider_stream(sse_task(HttpClient(), server.url("/v1/chat")));
    auto first = stream.next(StreamClock::now() + 5s);
    ASSERT_EQ(first.kind, Kind::Item);
    const auto start = std::chrono::steady_clock::now();
    stream = ChunkStream::from_error(core::CoreError::provider("replaced"));  // drops the first
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  EXPECT_TRUE(disconnected.wait(5s));
}

TEST(ChunkStreamHttpTest, FailureTexts) {
  static const struct {
    const char* name;
    void (*script)(FakeConnection&);
    std::vector<std::string> expected;  // a trailing "…" entry is a prefix
  } cases[] = {
      {"status error with body",
       [](FakeConnection& c) { c.respond(401, "{\"error\":\"bad key\"}"); },
       {"error:OpenAI API error 401 Unauthorized: {\"error\":\"bad key\"}"}},
      {"unknown status",
       [](FakeConnection& c) { c.respond(599, "x"); },
       {"error:OpenAI API error 599 <unknown status code>: x"}},
      {"body breaks off",
       [](FakeConnection& c) {
         c.write_chunked_head(200);
         c.write_sse("one");
         c.write("5\r\ndat");  // half a chunk, then the connection is gone
         c.close();
       },
       {"content:one", "error:Stream error: …"}},
      {"invalid UTF-8 after a good event",
       [](FakeConnection& c) {
         c.write_chunked_head(200);
         c.write_chunk("data: one\n\ndata: \xff\xfe\n\n");
         c.end_chunks();
       },
       {"content:one", "error:Invalid UTF-8 in stream event"}},
      {"line past the cap",
       [](FakeConnection& c) {
         c.write_chunked_head(200);
         c.write_chunk("data: " + std::string(100, 'x'));
         c.end_chunks();
       },
       {"error:Stream line longer than 64 bytes"}},
      {"no [DONE]: last event without blank line still delivered, then no terminal",
       [](FakeConnection& c) {
         c.write_chunked_head(200);
         c.write_chunk("data: a\r");
         c.sleep(20ms);
         c.write_chunk("\n\r\n: keep-alive\n\ndata: last");
         c.end_chunks();
       },
       {"content:a", "content:last", "error:Stream ended without a protocol terminal event"}},
  };
  for (const auto& c : cases) {
    FakeHttpServer server([&](FakeConnection& connection) {
      if (connection.read_request()) c.script(connection);
    });
    ChunkStream stream = spawn_provider_stream(sse_task(HttpClient(), server.url("/v1/chat")));
    std::vector<std::string> got = drain(stream);
    ASSERT_EQ(got.size(), c.expected.size()) << c.name << ": " << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::string& want = c.expected[i];
      if (want.ends_with("…")) {
        EXPECT_THAT(got[i], StartsWith(want.substr(0, want.size() - std::string("…").size())))
            << c.name;
      } else {
        EXPECT_EQ(got[i], want) << c.name;
      }
    }
  }
}

TEST(ChunkStreamHttpTest, RequestFailureAndStallWithShortenedLimits) {
  const std::uint16_t closed = testing::unused_port();
  ChunkStream refused = spawn_provider_stream(
      sse_task(HttpClient(), "http://127.0.0.1:" + std::to_string(closed) + "/v1"));
  auto refused_items = drain(refused);
  ASSERT_EQ(refused_items.size(), 1u);
  EXPECT_THAT(refused_items[0], StartsWith("error:Request failed: Failed to connect to 127.0.0.1"));

  FakeHttpServer server([](FakeConnection& connection) {
    if (!connection.read_request()) return;
    connection.write_chunked_head(200);
    connection.write_sse("one");
    connection.wait_for_disconnect(10s);  // then silence
  });
  const auto start = std::chrono::steady_clock::now();
  ChunkStream stalled = spawn_provider_stream(
      sse_task(HttpClient().with_limits({1s, 1, 300ms, std::nullopt}), server.url("/v1")));
  auto items = drain(stalled);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], "content:one");
  EXPECT_THAT(items[1], StartsWith("error:Stream error: Operation too slow."));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace tarsk::providers
