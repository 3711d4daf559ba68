// A streamed chat reply end to end, and the same reply through the official
// `openai` npm SDK, side by side, in interleaved rounds (a stream of ours,
// then one of the SDK's, round after round, so that the load of a shared
// machine falls on both alike; min and median of each):
// - throughput: a recorded chat-completions SSE stream of more than 50 MB,
//   served over loopback and decoded into stream items. Ours times
//   `chat_stream` from the request to the terminal item taken from the
//   ChunkStream (HTTP engine, SSE reader, chat-completions reader); the
//   SDK's times `chat.completions.create` to the end of its async
//   iteration (its fetch, SSE decoder and JSON parse), its client made and
//   its first stream run untimed before;
// - latency: the delay from the server's write of one event to the item
//   leaving the stream, over a paced stream whose events carry their write
//   time (steady clock, the monotonic clock node's hrtime reads too);
// - Tarsk's pieces, printed beside and as benchmarks of their own for
//   profiling: the body's bytes over loopback without decoding (the network
//   path alone); from memory, the SSE reader alone (the ceiling the whole
//   stream is measured against), and the SSE reader with the parser, with
//   its quick reader, with the strict reader only (the path of the events
//   the quick reader leaves, also printed beside the quick reader in the
//   side-by-side), with the strict reader over simdjson's document (what the
//   strict reader's one pass hands its events on to, printed beside it,
//   with how many events it hands on), and with the strict reader building
//   every event's JSON value (what that falls back on, printed beside it).
// - the strict reader on the events the quick reader leaves to it (content
//   parts, reasoning details, tool calls with object arguments), beside the
//   quick reader on its own shapes (BM_ChatStream_StrictReaderOnRefusedShapes).
// Both clients talk to the same loopback server in this process. The SDK
// runs in one node process kept for all rounds (bench/openai_sdk_stream.cjs);
// bench/chat_stream_bench.sh installs it and sets the variables below.
//
//   TARSK_CHAT_STREAM_RECORDING  where the recording is kept (made when
//                                missing); a temporary file otherwise
//   TARSK_OPENAI_SDK_SCRIPT      bench/openai_sdk_stream.cjs
//   TARSK_OPENAI_SDK_DIR         the folder whose node_modules holds openai
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http/sse.hpp"
#include "base/json/parse.hpp"
#include "bench/bench_program.hpp"
#include "bench/chunked_send.hpp"
#include "bench/side_by_side.hpp"
#include "providers/chunk_stream.hpp"
#include "providers/http_client.hpp"
#include "providers/openai_compat/shared_records.hpp"
#include "providers/openai_compat/stream.hpp"
#include "providers/openai_compat/stream_strict_reader.hpp"
#include "providers/vendors/openai.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace providers = tarsk::providers;

constexpr std::size_t kRecordingTarget = std::size_t{52} << 20;  // > 50 MB
constexpr std::size_t kWriteBlock = 64 << 10;
constexpr int kPacedEvents = 2000;
constexpr auto kPacedGap = 500us;
constexpr int kThroughputRounds = 7;

// ---- The recording ----

std::string chunk_prefix() {
  return R"(data: {"id":"chatcmpl-BQ7xZk3mT9vWc2LdRfHs8pYnEaJ4u","object":"chat.completion.chunk",)"
         R"("created":1745923012,"model":"gpt-4o-2024-08-06","service_tier":"default",)"
         R"("system_fingerprint":"fp_f5bdcc3276","choices":[)";
}

// The shapes of a recording's events: the common one the quick reader
// reads, or those it leaves to the strict reader, as other services write
// them: content as a list of parts, reasoning with its details beside it
// (a text, a summary, an encrypted piece), tool calls whose arguments come
// as an object.
// A third, held out from every fixture and test of ours, is made at run
// time from words drawn then: thinking and text as nested content parts, as
// some OpenAI-compatible services send them.
enum class Shape { Common, Refused, NestedParts };

// One content event of the refused shapes for `token` (JSON string
// content), the n-th of the stream.
std::string refused_delta(std::string_view token, std::size_t n) {
  switch (n % 4) {
    case 0:
      return fmt::format(R"({{"index":0,"delta":{{"content":[{{"type":"text","text":"{}"}}]}},)"
                         R"("logprobs":null,"finish_reason":null}})",
                         token);
    case 1:
      return fmt::format(
          R"({{"index":0,"delta":{{"content":null,"reasoning":"{}","reasoning_details":[{{)"
          R"("type":"reasoning.text","text":"{}","signature":null,"format":"unknown","index":0}}]}},)"
          R"("logprobs":null,"finish_reason":null}})",
          token, token);
    case 2:
      return fmt::format(
          R"({{"index":0,"delta":{{"content":"","reasoning_details":[{{"type":"reasoning.summary",)"
          R"("summary":"{}","format":"openai-responses-v1","index":0}}]}},)"
          R"("logprobs":null,"finish_reason":null}})",
          token);
    default:
      return fmt::format(
          R"({{"index":0,"delta":{{"content":[{{"type":"text","text":"{}"}},{{"type":"text",)"
          R"("text":" "}}]}},"logprobs":null,"finish_reason":null}})",
          token);
  }
}

// One content event of the nested parts for `token`, the n-th of the
// stream: a thinking part holding text parts, then text parts, some of them
// with a text part inside a part.
std::string nested_parts_delta(std::string_view token, std::size_t n) {
  if (n % 3 != 2) {
    return fmt::format(
        R"({{"index":0,"delta":{{"content":[{{"type":"thinking","thinking":[{{"type":"text",)"
        R"("text":"{}"}}],"signature":null}}]}},"logprobs":null,"finish_reason":null}})",
        token);
  }
  return fmt::format(
      R"({{"index":0,"delta":{{"content":[{{"type":"text","text":"{}"}},{{"type":"output_text",)"
      R"("content":[{{"type":"text","text":" "}}]}}]}},"logprobs":null,"finish_reason":null}})",
      token);
}

// Words for the nested parts, drawn when the recording is made: letters,
// accented letters and CJK, escapes now and then.
std::vector<std::string> drawn_tokens() {
  std::mt19937 rng(std::random_device{}());
  static const char* const kPieces[] = {"ka", "lo",  "mi",   "ren", "é",  "ß", "思",
                                        "考", "\\n", "\\\"", "ta",  "vo", "ü", "答"};
  std::uniform_int_distribution<std::size_t> piece(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> length(1, 4);
  std::vector<std::string> tokens(64);
  for (std::string& token : tokens) {
    token = " ";
    for (int i = length(rng); i > 0; --i) token += kPieces[piece(rng)];
  }
  return tokens;
}

// What a chat-completions service streams for a long answer that ends in a
// tool call: a role chunk, content tokens, tool-call pieces, the finish
// reason, the usage-only chunk and "[DONE]". Fixed seed: the same bytes on
// every machine.
std::string make_recording(Shape shape = Shape::Common) {
  static const char* const kTokens[] = {
      "The",     " quick", " brown", " fox",  " jumps", " over",           " the",        " lazy",
      " dog",    ".",      " It",    "'s",    " a",     " naïve",          " café",       " 日本",
      "語",      " —",     " 😀",     "\\n",   "\\n\\n", " \\\"quoted\\\"", " path\\\\to", " 42",
      ",",       " and",   " then",  " some", " more",  " text",           " here",       ":",
      " `code`", " résumé"};
  std::mt19937 rng(20250429);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kTokens) - 1);
  const std::vector<std::string> drawn =
      shape == Shape::NestedParts ? drawn_tokens() : std::vector<std::string>();
  const std::string prefix = chunk_prefix();
  const std::string suffix = R"(],"usage":null})"
                             "\n\n";
  std::string out;
  out.reserve(kRecordingTarget + (1 << 20));
  out += prefix +
         R"({"index":0,"delta":{"role":"assistant","content":"","refusal":null},)"
         R"("logprobs":null,"finish_reason":null})" +
         suffix;
  for (std::size_t n = 0; out.size() < kRecordingTarget; ++n) {
    out += prefix;
    if (shape == Shape::Refused) {
      out += refused_delta(kTokens[pick(rng)], n);
    } else if (shape == Shape::NestedParts) {
      out += nested_parts_delta(drawn[n % drawn.size()], n);
    } else {
      out += R"({"index":0,"delta":{"content":")";
      out += kTokens[pick(rng)];
      out += R"("},"logprobs":null,"finish_reason":null})";
    }
    out += suffix;
  }
  out += prefix +
         R"({"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_Xk2pQ9rT",)"
         R"("type":"function","function":{"name":"save_notes","arguments":""}}]},)"
         R"("logprobs":null,"finish_reason":null})" +
         suffix;
  for (int i = 0; i < 200; ++i) {
    if (shape == Shape::Refused) {
      out += prefix +
             fmt::format(R"({{"index":0,"delta":{{"tool_calls":[{{"index":{},"id":"call_{}",)"
                         R"("type":"function","function":{{"name":"save_notes","arguments":)"
                         R"({{"notes":"part {}","tags":["a","b"],"draft":true}}}}}}]}},)"
                         R"("logprobs":null,"finish_reason":null}})",
                         i + 1, i, i) +
             suffix;
      continue;
    }
    out += prefix + R"({"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":")" +
           std::string(i == 0 ? "{\\\"notes\\\": \\\"" : "part ") +
           R"("}}]},"logprobs":null,"finish_reason":null})" + suffix;
  }
  // The end of the first call's arguments (the refused shapes' first call
  // has none before it).
  out +=
      prefix +
      (shape == Shape::Refused
           ? R"({"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]},)"
           : R"({"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"}"}}]},)") +
      R"("logprobs":null,"finish_reason":null})" + suffix;
  out += prefix + R"({"index":0,"delta":{},"logprobs":null,"finish_reason":"tool_calls"})" + suffix;
  // The usage-only chunk: no choices.
  out += prefix + R"(],"usage":{"prompt_tokens":1234,"completion_tokens":230000,)"
                  R"("total_tokens":231234}})"
                  "\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

const std::string& recording() {
  static const std::string body = [] {
    const char* path = std::getenv("TARSK_CHAT_STREAM_RECORDING");
    if (path != nullptr && *path != '\0') {
      std::ifstream in(path, std::ios::binary);
      if (in) return std::string(std::istreambuf_iterator<char>(in), {});
      std::string made = make_recording();
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      const std::string temporary = std::string(path) + ".tmp";
      std::ofstream(temporary, std::ios::binary)
          .write(made.data(), static_cast<std::streamsize>(made.size()));
      std::filesystem::rename(temporary, path);
      return made;
    }
    return make_recording();
  }();
  return body;
}

// The refused shapes' recording, made in memory.
const std::string& refused_recording() {
  static const std::string body = make_recording(Shape::Refused);
  return body;
}

// The nested parts' recording, made in memory.
const std::string& nested_parts_recording() {
  static const std::string body = make_recording(Shape::NestedParts);
  return body;
}

// ---- The loopback server ----

using tarsk::bench::send_frame;
using tarsk::bench::send_text;

// Reads one request (head and Content-Length body); gives its target.
std::optional<std::string> read_request(int fd, std::string& buffer) {
  std::size_t head_end;
  char block[16384];
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t got = ::recv(fd, block, sizeof block, 0);
    if (got <= 0) return std::nullopt;
    buffer.append(block, static_cast<std::size_t>(got));
  }
  const std::string head = buffer.substr(0, head_end);
  std::size_t length = 0;
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
  }
  while (buffer.size() < head_end + 4 + length) {
    const ssize_t got = ::recv(fd, block, sizeof block, 0);
    if (got <= 0) return std::nullopt;
    buffer.append(block, static_cast<std::size_t>(got));
  }
  buffer.erase(0, head_end + 4 + length);
  const std::size_t space = head.find(' ');
  return head.substr(space + 1, head.find(' ', space + 1) - space - 1);
}

constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
    "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n";

void serve_recording(int fd) {
  const std::string& body = recording();
  if (!send_text(fd, kStreamHead)) return;
  for (std::size_t at = 0; at < body.size(); at += kWriteBlock) {
    if (!send_frame(fd, std::string_view(body).substr(at, kWriteBlock))) return;
  }
  send_text(fd, "0\r\n\r\n");
}

// Events one write each, every kPacedGap, whose content is the steady-clock
// time of their write in nanoseconds.
void serve_paced(int fd) {
  if (!send_text(fd, kStreamHead)) return;
  const std::string prefix = chunk_prefix();
  auto next = Clock::now();
  for (int i = 0; i < kPacedEvents; ++i) {
    next += kPacedGap;
    std::this_thread::sleep_until(next);
    const auto now = Clock::now().time_since_epoch();
    const std::string event =
        prefix +
        fmt::format(
            R"({{"index":0,"delta":{{"content":"{}"}},"logprobs":null,"finish_reason":null}}],"usage":null}})",
            std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) +
        "\n\n";
    if (!send_frame(fd, event)) return;
  }
  const std::string end =
      prefix +
      R"({"index":0,"delta":{},"logprobs":null,"finish_reason":"stop"}],"usage":null})"
      "\n\n" +
      "data: [DONE]\n\n";
  if (send_frame(fd, end)) send_text(fd, "0\r\n\r\n");
}

class ReplayServer {
 public:
  ReplayServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      std::perror("replay server");
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] { accept_loop(); }).detach();
  }

  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([fd] {
        std::string buffer;
        while (auto target = read_request(fd, buffer)) {
          if (target->starts_with("/paced/")) {
            serve_paced(fd);
          } else if (target->starts_with("/recorded/")) {
            serve_recording(fd);
          } else {
            send_text(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
          }
        }
        ::close(fd);
      }).detach();
    }
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
};

// The process's server; it lives until the process ends.
ReplayServer& server() {
  static ReplayServer* instance = new ReplayServer();
  return *instance;
}

// ---- Tarsk's side ----

struct StreamTally {
  std::size_t items = 0;
  std::size_t content_bytes = 0;
  std::vector<double> latencies_us;
  std::optional<std::string> error;
};

StreamTally run_tarsk_stream(std::string_view base_path, bool measure_latency) {
  providers::OpenAiAdapter adapter;
  providers::ProviderRequestContext ctx;
  ctx.api_key = "sk-bench";
  ctx.base_url = server().url(base_path);
  tarsk::core::ChatRequest request;
  request.model = "gpt-4o";
  tarsk::core::ChatMessage message;
  message.role = "user";
  message.content = std::string("Write a long answer.");
  request.messages.push_back(std::move(message));
  request.stream = true;

  StreamTally tally;
  providers::ChunkStream stream = adapter.chat_stream(ctx, std::move(request));
  for (;;) {
    auto next = stream.next(providers::StreamClock::now() + 30s);
    if (next.kind == providers::ChunkStream::Next::Kind::End) break;
    if (next.kind == providers::ChunkStream::Next::Kind::TimedOut) {
      tally.error = "stream stalled";
      break;
    }
    if (!*next.item) {
      tally.error = next.item->error().display();
      break;
    }
    const tarsk::core::ChatStreamChunk& chunk = **next.item;
    ++tally.items;
    if (chunk.content) {
      tally.content_bytes += chunk.content->size();
      if (measure_latency) {
        const auto now = Clock::now();
        const auto sent =
            std::chrono::nanoseconds(std::strtoll(chunk.content->c_str(), nullptr, 10));
        tally.latencies_us.push_back(
            std::chrono::duration<double, std::micro>(now.time_since_epoch() - sent).count());
      }
    }
  }
  return tally;
}

// The recording over loopback through the HTTP engine, its bytes only (no
// SSE reader, no decoding, no hand-over to a consumer): what the network
// path alone costs.
void BM_ChatStream_Tarsk_BodyOnly(benchmark::State& state) {
  const providers::HttpClient client;
  std::size_t received = 0;
  for (auto _ : state) {
    auto response = client.send(providers::new_request("POST", server().url("/recorded/v1")));
    if (!response) {
      state.SkipWithError("the request failed");
      return;
    }
    received = 0;
    for (;;) {
      tarsk::base::http::StreamItem item = response->next_chunk();
      if (item.kind == tarsk::base::http::StreamItem::Kind::Data) {
        received += item.data.size();
      } else if (item.kind == tarsk::base::http::StreamItem::Kind::End) {
        break;
      } else if (item.kind == tarsk::base::http::StreamItem::Kind::Error) {
        state.SkipWithError("the body failed");
        return;
      }
    }
  }
  if (received != recording().size()) state.SkipWithError("the body came incomplete");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * recording().size()));
}

using OpenAiReading = providers::OpenAiCompatStreamParser::Reading;
constexpr std::size_t kMemoryBlock = 16 << 10;  // a network read

// The recording from memory, in blocks of a network read, through the SSE
// reader alone, each event handed to a handler as the stream takes them:
// the ceiling of what the stream can reach. Seconds; 0 on failure.
double sse_in_memory_seconds(std::size_t* events = nullptr) {
  const std::string_view body = recording();
  std::size_t count = 0;
  const tarsk::base::http::SseReader::EventHandler on_event =
      [&](tarsk::base::http::SseEvent& event) {
        benchmark::DoNotOptimize(event.data.data());
        ++count;
      };
  const auto began = Clock::now();
  tarsk::base::http::SseReader reader;
  for (std::size_t at = 0; at < body.size(); at += kMemoryBlock) {
    if (!reader.feed(body.substr(at, kMemoryBlock), on_event)) return 0;
  }
  if (!reader.finish(on_event)) return 0;
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  if (events != nullptr) *events = count;
  return seconds;
}

// The same, with each event read by the chat-completions parser as the
// stream reads it, the items of each block handed out: decoding without the
// network. Seconds; 0 on failure.
double decode_in_memory_seconds(OpenAiReading reading, std::size_t* items_out = nullptr,
                                std::string_view body = recording()) {
  std::vector<providers::ChunkItem> items;
  std::size_t count = 0;
  const auto began = Clock::now();
  tarsk::base::http::SseReader reader;
  providers::OpenAiCompatStreamParser parser(reading);
  bool finished = false;
  const tarsk::base::http::SseReader::EventHandler on_event =
      [&](tarsk::base::http::SseEvent& event) {
        if (!finished) finished = parser.on_event(event.data, items);
      };
  for (std::size_t at = 0; at < body.size() && !finished; at += kMemoryBlock) {
    if (!reader.feed(body.substr(at, kMemoryBlock), on_event)) return 0;
    count += items.size();
    items.clear();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  if (items_out != nullptr) *items_out = count;
  return seconds;
}

void BM_ChatStream_Tarsk_SseReaderInMemory(benchmark::State& state) {
  std::size_t events = 0;
  for (auto _ : state) {
    const double seconds = sse_in_memory_seconds(&events);
    if (seconds == 0) return state.SkipWithError("the SSE reader failed");
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * recording().size()));
  state.counters["events"] = static_cast<double>(events);
}

// How many of the recording's events the strict reader's one-pass reading
// hands on to simdjson's document and the built value.
std::size_t events_handed_on(std::size_t* events_out = nullptr,
                             std::string_view body = recording()) {
  std::size_t events = 0, handed_on = 0;
  providers::StrictChunkReader strict;
  const tarsk::base::http::SseReader::EventHandler on_event =
      [&](tarsk::base::http::SseEvent& event) {
        const std::string_view data = providers::trim_ascii_white_space(event.data);
        if (data == "[DONE]") return;
        ++events;
        if (strict.read(data) == nullptr) ++handed_on;
      };
  tarsk::base::http::SseReader reader;
  for (std::size_t at = 0; at < body.size(); at += kMemoryBlock) {
    if (!reader.feed(body.substr(at, kMemoryBlock), on_event)) return 0;
  }
  if (events_out != nullptr) *events_out = events;
  return handed_on;
}

// Quick reader: 0, strict reader only: 1, the strict reader over simdjson's
// document only: 2, the strict reader over every event's built value: 3;
// over the common shapes' recording (second argument 0), the refused
// shapes' (1) or the nested parts' (2).
void BM_ChatStream_Tarsk_DecodeInMemory(benchmark::State& state) {
  static constexpr OpenAiReading kReadings[] = {OpenAiReading::Quick, OpenAiReading::Strict,
                                                OpenAiReading::StrictDocument,
                                                OpenAiReading::StrictTree};
  static constexpr const char* kLabels[] = {"quick reader", "strict reader only",
                                            "strict reader over simdjson's document",
                                            "strict reader over built values"};
  const OpenAiReading reading = kReadings[state.range(0)];
  const std::string_view body = state.range(1) == 0   ? recording()
                                : state.range(1) == 1 ? refused_recording()
                                                      : nested_parts_recording();
  std::size_t items = 0;
  for (auto _ : state) {
    const double seconds = decode_in_memory_seconds(reading, &items, body);
    if (seconds == 0) return state.SkipWithError("the SSE reader failed");
    state.SetIterationTime(seconds);
  }
  static constexpr const char* kBodies[] = {"", ", the refused shapes", ", the nested parts"};
  state.SetLabel(std::string(kLabels[state.range(0)]) + kBodies[state.range(1)]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["items"] = static_cast<double>(items);
}

// The events the quick reader used to leave to the strict reader (the
// refused shapes' recording: reasoning details, tool calls with object
// arguments and content parts, which the quick reader now takes), and the held-out
// nested parts, read from memory, beside the quick reader on its own
// shapes, in rounds that rotate which side goes first: per megabyte and per
// event, by the strict reader alone and on the real path (the quick reader
// tries, then leaves what it does not take to the strict reader); goal at
// most 2 x the quick reader's time on its own shapes. Also printed: the
// strict reader over simdjson's document and over built values, and how
// many events the strict reader's one pass hands on.
void BM_ChatStream_StrictReaderOnRefusedShapes(benchmark::State& state) {
  struct Side {
    const char* name;
    OpenAiReading reading;
    std::string_view body;
    std::size_t events = 0;
    tarsk::bench::Samples mb_s, ns_per_event;
  };
  Side sides[] = {
      {"the quick reader on its own shapes", OpenAiReading::Quick, recording()},
      {"the strict reader alone on the refused shapes", OpenAiReading::Strict, refused_recording()},
      {"the real path on the refused shapes", OpenAiReading::Quick, refused_recording()},
      {"the strict reader alone on the nested parts", OpenAiReading::Strict,
       nested_parts_recording()},
      {"the real path on the nested parts", OpenAiReading::Quick, nested_parts_recording()},
      {"the strict reader over simdjson's document, refused shapes", OpenAiReading::StrictDocument,
       refused_recording()},
      {"the strict reader over built values, refused shapes", OpenAiReading::StrictTree,
       refused_recording()},
  };
  constexpr std::size_t kSides = std::size(sides);
  std::size_t handed_on[kSides] = {};
  for (std::size_t i = 0; i < kSides; ++i)
    handed_on[i] = events_handed_on(&sides[i].events, sides[i].body);
  std::size_t items = 0;
  int rounds = 0;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round, ++rounds) {
      for (std::size_t turn = 0; turn < kSides; ++turn) {
        Side& side = sides[(static_cast<std::size_t>(round) + turn) % kSides];
        const double seconds = decode_in_memory_seconds(side.reading, &items, side.body);
        side.mb_s.add(static_cast<double>(side.body.size()) / 1e6 / seconds);
        side.ns_per_event.add(seconds * 1e9 / static_cast<double>(side.events));
      }
    }
  }
  std::fprintf(stderr,
               "chat completions, the shapes the quick reader left (content parts, reasoning "
               "details, tool calls with object arguments) and the held-out nested parts, %d "
               "rounds, the first side rotating; %s\n",
               rounds, tarsk::bench::load_average_text().c_str());
  for (std::size_t i = 0; i < kSides; ++i) {
    std::fprintf(stderr,
                 "  %-60s %6.1f MB, %7zu events (%6zu handed on by the one pass): min %7.1f "
                 "median %7.1f MB/s, median %6.1f ns an event\n",
                 sides[i].name, static_cast<double>(sides[i].body.size()) / 1e6, sides[i].events,
                 handed_on[i], sides[i].mb_s.min(), sides[i].mb_s.median(),
                 sides[i].ns_per_event.median());
  }
  const auto per_mb = [&](std::size_t i) {
    return sides[0].mb_s.median() / sides[i].mb_s.median();
  };
  const auto per_event = [&](std::size_t i) {
    return sides[i].ns_per_event.median() / sides[0].ns_per_event.median();
  };
  for (std::size_t i : {1, 2, 3, 4}) {
    std::fprintf(stderr,
                 "  %s / the quick reader on its own: %.2f x a megabyte, %.2f x an event (goal "
                 "at most 2)\n",
                 sides[i].name, per_mb(i), per_event(i));
  }
  state.counters["quick_common_mb_s"] = sides[0].mb_s.median();
  state.counters["strict_refused_mb_s"] = sides[1].mb_s.median();
  state.counters["time_ratio"] = per_mb(1);
  state.counters["strict_refused_per_event"] = per_event(1);
  state.counters["real_path_refused_per_event"] = per_event(2);
  state.counters["strict_nested_per_event"] = per_event(3);
  state.counters["real_path_nested_per_event"] = per_event(4);
  state.counters["handed_on_events"] = static_cast<double>(handed_on[1]);
}

// Our side alone over loopback, round after round, for profiling (needs no
// SDK): min and median MB/s.
void BM_ChatStream_Tarsk_OverLoopback(benchmark::State& state) {
  const double megabytes = static_cast<double>(recording().size()) / 1e6;
  tarsk::bench::Samples ours;
  for (auto _ : state) {
    const auto began = Clock::now();
    const StreamTally tally = run_tarsk_stream("/recorded/v1", false);
    if (tally.error) return state.SkipWithError(tally.error->c_str());
    ours.add(megabytes / std::chrono::duration<double>(Clock::now() - began).count());
  }
  state.counters["min_mb_s"] = ours.min();
  state.counters["median_mb_s"] = ours.median();
}

// The SDK, in one node process started on first use.
tarsk::bench::LinePeer* sdk_peer() {
  static std::optional<tarsk::bench::LinePeer> instance = [] {
    std::optional<tarsk::bench::LinePeer> made;
    const char* script = std::getenv("TARSK_OPENAI_SDK_SCRIPT");
    const char* sdk_dir = std::getenv("TARSK_OPENAI_SDK_DIR");
    if (script != nullptr && sdk_dir != nullptr) {
      made.emplace(
          std::vector<std::string>{"node", script},
          std::vector<std::pair<std::string, std::string>>{{"TARSK_OPENAI_SDK_DIR", sdk_dir}});
    }
    return made;
  }();
  return instance && instance->started() ? &*instance : nullptr;
}

std::optional<tarsk::base::json::Json> ask_sdk(std::string_view mode, std::string_view base_path) {
  auto* peer = sdk_peer();
  if (peer == nullptr) return std::nullopt;
  auto answer = peer->ask(fmt::format("{} {}", mode, server().url(base_path)));
  if (!answer) return std::nullopt;
  auto parsed = tarsk::base::json::parse_lenient(*answer);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

void BM_ChatStream_SideBySide(benchmark::State& state) {
  if (sdk_peer() == nullptr) {
    state.SkipWithError("needs the openai SDK: run bench/chat_stream_bench.sh");
    return;
  }
  const double megabytes = static_cast<double>(recording().size()) / 1e6;
  tarsk::bench::Samples ours, sdk;  // MB/s
  StreamTally tally;
  for (auto _ : state) {
    for (int round = 0; round < kThroughputRounds; ++round) {
      const auto began = Clock::now();
      tally = run_tarsk_stream("/recorded/v1", false);
      const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
      if (tally.error) return state.SkipWithError(tally.error->c_str());
      auto theirs = ask_sdk("throughput", "/recorded/v1");
      if (!theirs) return state.SkipWithError("the SDK run failed");
      ours.add(megabytes / seconds);
      sdk.add(megabytes / (*theirs)["seconds"].get<double>());
    }
  }
  std::fprintf(stderr, "chat completions: a recorded stream of %.1f MB (%zu items) over loopback\n",
               megabytes, tally.items);
  tarsk::bench::print_side_by_side("  decode throughput (MB/s)", ours, "openai SDK", sdk, "MB/s");
  tarsk::bench::Samples memory, strict, document, tree, framing;
  for (int run = 0; run < 3; ++run) {
    memory.add(megabytes / decode_in_memory_seconds(OpenAiReading::Quick));
    strict.add(megabytes / decode_in_memory_seconds(OpenAiReading::Strict));
    document.add(megabytes / decode_in_memory_seconds(OpenAiReading::StrictDocument));
    tree.add(megabytes / decode_in_memory_seconds(OpenAiReading::StrictTree));
    framing.add(megabytes / sse_in_memory_seconds());
  }
  std::fprintf(stderr,
               "  Tarsk from memory: decoding min %.1f median %.1f MB/s; the SSE reader alone "
               "min %.1f median %.1f MB/s\n",
               memory.min(), memory.median(), framing.min(), framing.median());
  // The fallback path: every event read by the strict reader, as the events
  // the quick reader leaves are.
  tarsk::bench::print_side_by_side("  strict reader for every event, from memory (MB/s)", strict,
                                   "the quick reader", memory, "MB/s");
  std::size_t events = 0;
  const std::size_t handed_on = events_handed_on(&events);
  std::fprintf(stderr,
               "  the strict reader's one pass hands %zu of %zu events on to simdjson's "
               "document\n",
               handed_on, events);
  // What the one-pass reading saves over reading from simdjson's document,
  // and what that saves over building every event's JSON value.
  tarsk::bench::print_side_by_side("  strict reader for every event, from memory (MB/s)", strict,
                                   "the strict reader over simdjson's document", document, "MB/s");
  tarsk::bench::print_side_by_side("  strict reader over simdjson's document (MB/s)", document,
                                   "the strict reader over built values", tree, "MB/s");
  const StreamTally paced = run_tarsk_stream("/paced/v1", true);
  auto theirs = ask_sdk("latency", "/paced/v1");
  if (!paced.error) tarsk::bench::print_chunk_delays("Tarsk", 12, paced.latencies_us);
  if (theirs)
    tarsk::bench::print_chunk_delays("openai SDK", 12,
                                     (*theirs)["latencies_us"].get<std::vector<double>>());
  state.counters["ours_mb_s"] = ours.median();
  state.counters["sdk_mb_s"] = sdk.median();
  state.counters["ratio"] = ours.median() / sdk.median();
  state.counters["memory_mb_s"] = memory.median();
  state.counters["strict_memory_mb_s"] = strict.median();
  state.counters["quick_over_strict"] = memory.median() / strict.median();
  state.counters["strict_document_memory_mb_s"] = document.median();
  state.counters["strict_tree_memory_mb_s"] = tree.median();
  state.counters["strict_handed_on_events"] = static_cast<double>(handed_on);
}

}  // namespace

BENCHMARK(BM_ChatStream_SideBySide)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ChatStream_StrictReaderOnRefusedShapes)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_ChatStream_Tarsk_OverLoopback)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9)
    ->UseRealTime();
BENCHMARK(BM_ChatStream_Tarsk_BodyOnly)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(BM_ChatStream_Tarsk_SseReaderInMemory)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();
BENCHMARK(BM_ChatStream_Tarsk_DecodeInMemory)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();
