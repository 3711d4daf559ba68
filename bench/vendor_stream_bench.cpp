// Streamed Anthropic and Gemini replies end to end, Tarsk against the
// official SDKs (@anthropic-ai/sdk, @google/genai):
// - throughput: a recorded stream of each service (more than 50 MB) served
//   over loopback and decoded into stream items (Tarsk: HTTP engine, SSE
//   reader, the vendor's stream reader, ChunkStream; the SDKs: their fetch,
//   SSE decoder and JSON parse);
// - latency: the delay from the server's write of one event to the item
//   leaving the stream, over a paced stream whose text pieces carry their
//   write time (steady clock, which node's hrtime reads too);
// - beside them, ours alone from memory: the SSE reader with the vendor's
//   event reader, and the SSE framing alone.
// Both clients talk to the same loopback server in this process; the SDKs
// run in one node process (bench/vendor_sdk_stream.cjs) kept for all
// rounds, which alternate: a stream of ours, a stream of the SDK's.
// bench/vendor_stream_bench.sh installs them and sets the variables below.
//
//   TARSK_VENDOR_SDK_SCRIPT  bench/vendor_sdk_stream.cjs
//   TARSK_SDK_DIR            the folder whose node_modules holds the SDKs
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "providers/anthropic/adapter.hpp"
#include "providers/anthropic/replies.hpp"
#include "providers/chunk_stream.hpp"
#include "providers/gemini/adapter.hpp"
#include "providers/gemini/stream.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace providers = tarsk::providers;

// Each choice below is a two-way test against Anthropic, so a third value would be handled as
// Gemini until every one of those tests is extended.
enum class Vendor { Anthropic, Gemini };

// 54,525,952 bytes. make_recording stops at the first event that reaches this size, head included,
// and then adds the tail, so a recording is at least this long.
constexpr std::size_t kRecordingTarget = std::size_t{52} << 20;  // > 50 MB
// Both the size of one HTTP chunk from the server and of one feed in the in-memory runs, so both
// cut the recording at the same offsets. The cuts ignore event boundaries, so a reader must cope
// with an event split over two blocks.
constexpr std::size_t kWriteBlock = 64 << 10;
// 2000 events 500 µs apart make a paced stream last about one second, far below the 30 s that
// run_tarsk_stream waits for a single item.
constexpr int kPacedEvents = 2000;
constexpr auto kPacedGap = 500us;
constexpr int kThroughputRounds = 5;

// The name is also the first path segment of the server's routes and a word of the line sent to
// the node process. accept_loop spells "/anthropic/" out, so a change here must be made there as
// well.
std::string_view vendor_name(Vendor vendor) {
  return vendor == Vendor::Anthropic ? "anthropic" : "gemini";
}

// ---- The recordings ----

// Text pieces with escapes and non-ASCII text, as JSON string contents.
constexpr const char* kTokens[] = {
    "The",     " quick", " brown", " fox",  " jumps", " over",           " the",        " lazy",
    " dog",    ".",      " It",    "'s",    " a",     " naïve",          " café",       " 日本",
    "語",      " —",     " 😀",     "\\n",   "\\n\\n", " \\\"quoted\\\"", " path\\\\to", " 42",
    ",",       " and",   " then",  " some", " more",  " text",           " here",       ":",
    " `code`", " résumé"};

// `text` goes in as it is, so it must already be valid JSON string contents, as the entries of
// kTokens and plain digits are. Doubled braces are fmt's way to write one brace, and the empty
// line at the end is what completes an SSE event.
std::string anthropic_text_event(std::string_view text) {
  return fmt::format(
      "event: content_block_delta\n"
      "data: {{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{{\"type\":\"text_delta\","
      "\"text\":\"{}\"}}}}\n\n",
      text);
}

// A plain literal that never passes through fmt, so its braces stand single. It opens the text
// block at index 0, which anthropic_text_event fills and anthropic_tail closes; the text events
// are only well placed after it.
std::string anthropic_head() {
  return "event: message_start\n"
         "data: "
         "{\"type\":\"message_start\",\"message\":{\"id\":\"msg_01Bench\",\"type\":\"message\","
         "\"role\":\"assistant\",\"model\":\"claude-sonnet-4-5-20250929\",\"content\":[],"
         "\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":1234,"
         "\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":0,\"output_tokens\":1}}}"
         "\n\n"
         "event: content_block_start\n"
         "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\","
         "\"text\":\"\"}}\n\n"
         "event: ping\ndata: {\"type\": \"ping\"}\n\n";
}

// Closes text block 0, streams one tool call as block 1 in 201 fragments, and ends the message.
std::string anthropic_tail() {
  std::string out =
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: content_block_start\n"
      "data: "
      "{\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"tool_use\","
      "\"id\":\"toolu_01Bench\",\"name\":\"save_notes\",\"input\":{}}}\n\n";
  for (int i = 0; i < 200; ++i) {
    // The fragments only form JSON once joined: the first opens the object and its "notes" string,
    // the next 199 add "part " each, and the one after the loop adds the closing quote and brace.
    // Their quotes are escaped twice, for C++ and for the JSON string that carries them.
    out += fmt::format(
        "event: content_block_delta\n"
        "data: "
        "{{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{{\"type\":\"input_json_delta\","
        "\"partial_json\":\"{}\"}}}}\n\n",
        i == 0 ? "{\\\"notes\\\": \\\"" : "part ");
  }
  out +=
      "event: content_block_delta\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\","
      "\"partial_json\":\"\\\"}\"}}\n\n"
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
      "event: message_delta\n"
      "data: "
      "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\",\"stop_sequence\":null},"
      "\"usage\":{\"output_tokens\":230000}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return out;
}

// These events have no "event:" line and end in CRLF CRLF, while the Anthropic ones are named and
// end in LF LF, so the two recordings take the SSE reader through both line endings.
std::string gemini_text_event(std::string_view text) {
  return fmt::format(
      "data: {{\"candidates\": [{{\"content\": {{\"parts\": [{{\"text\": \"{}\"}}],\"role\": "
      "\"model\"}},\"index\": 0}}],\"usageMetadata\": {{\"promptTokenCount\": 1234,"
      "\"totalTokenCount\": 1234}},\"modelVersion\": \"gemini-2.5-flash\",\"responseId\": "
      "\"bench01\"}}\r\n\r\n",
      text);
}

// The function call arrives whole in one event, which also carries the finish reason. No separate
// closing event follows, unlike Anthropic's message_stop: after this one the body simply ends.
std::string gemini_tail() {
  return "data: {\"candidates\": [{\"content\": {\"parts\": [{\"functionCall\": {\"name\": "
         "\"save_notes\",\"args\": {\"notes\": \"done\"}}}],\"role\": \"model\"},\"finishReason\": "
         "\"STOP\",\"index\": 0}],\"usageMetadata\": {\"promptTokenCount\": 1234,"
         "\"candidatesTokenCount\": 230000,\"totalTokenCount\": 231234},\"modelVersion\": "
         "\"gemini-2.5-flash\",\"responseId\": \"bench01\"}\r\n\r\n";
}

// Fixed seed: the same bytes on every machine.
std::string make_recording(Vendor vendor) {
  std::mt19937 rng(20251217);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kTokens) - 1);
  std::string out;
  // The spare 1 MiB covers the last text event, which may overshoot the target, and the tail of
  // some tens of kilobytes, so the string does not reallocate while it grows.
  out.reserve(kRecordingTarget + (1 << 20));
  if (vendor == Vendor::Anthropic) out += anthropic_head();
  while (out.size() < kRecordingTarget) {
    const char* token = kTokens[pick(rng)];
    out += vendor == Vendor::Anthropic ? anthropic_text_event(token) : gemini_text_event(token);
  }
  out += vendor == Vendor::Anthropic ? anthropic_tail() : gemini_tail();
  return out;
}

// The first call builds both recordings, whichever vendor it asks for, and keeps more than 100 MB
// for the rest of the process. Function statics are initialised once even when threads race, so
// connection threads may call this too.
const std::string& recording(Vendor vendor) {
  static const std::string anthropic = make_recording(Vendor::Anthropic);
  static const std::string gemini = make_recording(Vendor::Gemini);
  return vendor == Vendor::Anthropic ? anthropic : gemini;
}

// ---- The loopback server ----

using tarsk::bench::send_frame;
using tarsk::bench::send_text;

// Reads one request (head and Content-Length body); gives its target.
std::optional<std::string> read_request(int fd, std::string& buffer) {
  std::size_t head_end;
  char block[16384];
  // Looks at what an earlier call left in `buffer` before it receives, since one recv may bring
  // the end of one request and the start of the next.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t got = ::recv(fd, block, sizeof block, 0);
    // A closed connection (0) and an error (-1) both give nullopt, which ends the loop over this
    // connection's requests.
    if (got <= 0) return std::nullopt;
    buffer.append(block, static_cast<std::size_t>(got));
  }
  const std::string head = buffer.substr(0, head_end);
  // Header names are case-insensitive, so the search runs on a lowered copy; the target is cut
  // from `head`, whose case is kept.
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Stays 0 for a request without the header, whose body is then taken to be empty.
  std::size_t length = 0;
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of the searched text: CR and LF, the 14 characters of the name, and the
    // colon. strtoul skips the blank after it and stops at the first character that is no digit.
    length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
  }
  // The 4 is the blank line between head and body: a head of 200 bytes with a body of 50 needs 254
  // bytes in the buffer.
  while (buffer.size() < head_end + 4 + length) {
    const ssize_t got = ::recv(fd, block, sizeof block, 0);
    if (got <= 0) return std::nullopt;
    buffer.append(block, static_cast<std::size_t>(got));
  }
  // Removes this request alone and leaves later bytes for the next call on the same connection.
  // Without it the next call would find the old head again.
  buffer.erase(0, head_end + 4 + length);
  const std::size_t space = head.find(' ');
  // In "POST /anthropic/recorded/v1/messages HTTP/1.1" the spaces are at 4 and 36, so the target
  // starts at 5 and has 36 - 4 - 1 = 31 characters.
  return head.substr(space + 1, head.find(' ', space + 1) - space - 1);
}

// There is no Content-Length: the body goes out in HTTP chunks, and the empty chunk "0" marks its
// end. That lets the connection stay open for another request after a stream.
constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
    "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n";

// Sends as fast as the socket accepts data, so the client's reading sets the pace. When a send
// fails the closing chunk is left out, and the body never looks complete to the client.
void serve_recording(int fd, Vendor vendor) {
  const std::string& body = recording(vendor);
  if (!send_text(fd, kStreamHead)) return;
  // The last block is usually shorter, as substr cuts the count down to what is left.
  for (std::size_t at = 0; at < body.size(); at += kWriteBlock) {
    if (!send_frame(fd, std::string_view(body).substr(at, kWriteBlock))) return;
  }
  send_text(fd, "0\r\n\r\n");
}

// Text events one write each, every kPacedGap, whose text is the
// steady-clock time of their write in nanoseconds.
void serve_paced(int fd, Vendor vendor) {
  if (!send_text(fd, kStreamHead)) return;
  if (vendor == Vendor::Anthropic && !send_frame(fd, anthropic_head())) return;
  // Deadlines add up from this one start and not from each wake-up, so a late wake-up does not
  // shift the later events: event i is due at start + (i + 1) × 500 µs.
  auto next = Clock::now();
  for (int i = 0; i < kPacedEvents; ++i) {
    next += kPacedGap;
    std::this_thread::sleep_until(next);
    // Taken after the sleep, so the measured delay includes formatting and sending the event but
    // none of the server's own waiting.
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
    const std::string text = std::to_string(now.count());
    if (!send_frame(fd, vendor == Vendor::Anthropic ? anthropic_text_event(text)
                                                    : gemini_text_event(text))) {
      return;
    }
  }
  if (send_frame(fd, vendor == Vendor::Anthropic ? anthropic_tail() : gemini_tail())) {
    send_text(fd, "0\r\n\r\n");
  }
}

// Routes: /{anthropic,gemini}/{recorded,paced}/… (the rest of the path is
// whatever the client appends to its base).
class ReplayServer {
 public:
  // The zeroed address leaves port 0, for which the kernel picks a free port, and getsockname
  // reads it back. The socket is listening before the constructor returns, so a client may connect
  // at once, even if accept_loop has not run yet.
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
    // The detached thread uses `this` until the process ends, so a ReplayServer must never be
    // destroyed.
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
      // With Nagle's algorithm on, a small paced event could wait for the acknowledgement of the
      // one before, and that wait would be counted as latency.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Each connection gets a blocking thread of its own, so a client that keeps one open does
      // not hold up the next. `buffer` lives as long as the connection, because read_request may
      // leave bytes of the next request in it.
      std::thread([fd] {
        std::string buffer;
        while (auto target = read_request(fd, buffer)) {
          const Vendor vendor =
              target->starts_with("/anthropic/") ? Vendor::Anthropic : Vendor::Gemini;
          // The 1 is the leading slash: "/anthropic/paced/v1/messages" loses 10 characters and
          // leaves "/paced/v1/messages".
          const std::string_view rest =
              std::string_view(*target).substr(vendor_name(vendor).size() + 1);
          if (rest.starts_with("/paced/")) {
            serve_paced(fd, vendor);
          } else if (rest.starts_with("/recorded/")) {
            serve_recording(fd, vendor);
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

// Started on first use and never deleted, as its threads may still be running while the process
// shuts down.
ReplayServer& server() {
  static ReplayServer* instance = new ReplayServer();
  return *instance;
}

// The SDK's base for a route: the SDKs append "/v1/messages" or
// "/v1beta/models/…" themselves.
std::string sdk_base(Vendor vendor, std::string_view route) {
  return server().url(fmt::format("/{}/{}", vendor_name(vendor), route));
}

// ---- Tarsk's side ----

struct StreamTally {
  // Counts every chunk the stream yields, with or without text.
  std::size_t items = 0;
  std::size_t content_bytes = 0;
  // Filled only when latency is measured, one entry per chunk with text.
  std::vector<double> latencies_us;
  // Set when the stream failed or stalled; the other fields then hold what arrived before that.
  std::optional<std::string> error;
};

// Sends one chat request through the adapter and blocks until the stream ends, fails or stalls.
// `measure_latency` belongs with the "paced" route alone: it reads each text as a time stamp,
// which the words of a recording are not.
StreamTally run_tarsk_stream(Vendor vendor, std::string_view route, bool measure_latency) {
  providers::ProviderRequestContext ctx;
  ctx.api_key = "bench-key";
  // Our adapters get a base that already includes the API version, while the SDKs add the version
  // themselves.
  ctx.base_url = sdk_base(vendor, route) + (vendor == Vendor::Anthropic ? "/v1" : "/v1beta");
  tarsk::core::ChatRequest request;
  request.model = vendor == Vendor::Anthropic ? "claude-sonnet-4-5" : "gemini-2.5-flash";
  request.messages.push_back(tarsk::core::text_message("user", "Write a long answer."));
  request.stream = true;

  // Kept between runs, so that only the first run for a process pays for constructing them.
  static const providers::AnthropicAdapter anthropic;
  static const providers::GeminiAdapter gemini;
  // The cast gives both arms of the conditional one type; two different adapter classes have no
  // common type of their own.
  const providers::ProviderAdapter& adapter =
      vendor == Vendor::Anthropic ? static_cast<const providers::ProviderAdapter&>(anthropic)
                                  : gemini;

  StreamTally tally;
  providers::ChunkStream stream = adapter.chat_stream(ctx, std::move(request));
  for (;;) {
    // The limit starts again for each item, so a stream may take as long as it likes in total, but
    // a gap of 30 s ends the run as stalled.
    auto next = stream.next(providers::StreamClock::now() + 30s);
    if (next.kind == providers::ChunkStream::Next::Kind::End) break;
    if (next.kind == providers::ChunkStream::Next::Kind::TimedOut) {
      tally.error = "stream stalled";
      break;
    }
    // The item is itself a result: the first star reaches the result, the second the chunk inside
    // it. It may be read only here, once End and TimedOut are ruled out.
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
        // Both times count from the epoch of the same clock, so they can be subtracted: sent at
        // 5,000,000,000 ns and read at 5,000,120,000 ns gives 120 µs.
        tally.latencies_us.push_back(
            std::chrono::duration<double, std::micro>(now.time_since_epoch() - sent).count());
      }
    }
  }
  return tally;
}

// The recording read from memory by the SSE reader in blocks as the network
// would bring it, each event handed to `on_event` (which also decodes it, or
// only counts it): MB/s.
double read_in_memory_mb_per_s(Vendor vendor,
                               const tarsk::base::http::SseReader::EventHandler& on_event) {
  const std::string& body = recording(vendor);
  // Starts only after recording() has returned, so building the recording is not timed.
  const auto began = Clock::now();
  tarsk::base::http::SseReader reader;
  for (std::size_t at = 0; at < body.size(); at += kWriteBlock) {
    // A refusal by the reader gives 0 MB/s, a figure no real run can reach, and does not stop the
    // benchmark.
    if (!reader.feed(std::string_view(body).substr(at, kWriteBlock), on_event)) return 0;
  }
  if (!reader.finish(on_event)) return 0;
  // Counts megabytes of 10^6 bytes, as the loopback figures do, so the two compare directly: 54.5
  // MB in 0.1 s is 545 MB/s.
  return static_cast<double>(body.size()) / 1e6 /
         std::chrono::duration<double>(Clock::now() - began).count();
}

// The recording through the SSE reader and the vendor's event reader alone:
// what decoding costs without the network and the stream's hand-over
// between threads.
double decode_in_memory_mb_per_s(Vendor vendor) {
  std::size_t items = 0;
  // New for every run, since the vendor's reader carries its state from event to event within one
  // stream.
  providers::AnthropicStreamState anthropic;
  providers::GeminiStreamState gemini;
  // The return value has two layers: whether the event could be read, and whether it yielded an
  // item. An event may be read well and yield none, so `items` can be smaller than the number of
  // events.
  const double mb_per_s = read_in_memory_mb_per_s(vendor, [&](tarsk::base::http::SseEvent& event) {
    const bool produced =
        vendor == Vendor::Anthropic
            ? providers::process_anthropic_event(anthropic, event.event, event.data)
                  .value()
                  .has_value()
            : providers::process_gemini_event(gemini, event.data).value().has_value();
    items += produced ? 1 : 0;
  });
  // The count is the only result of the decoding; this keeps the optimizer from dropping the work
  // behind it.
  benchmark::DoNotOptimize(items);
  return mb_per_s;
}

// The SSE framing alone (each event only counted): the share of
// decode_in_memory_mb_per_s that is not the vendor's event reader.
double frame_in_memory_mb_per_s(Vendor vendor) {
  std::size_t events = 0;
  const double mb_per_s =
      read_in_memory_mb_per_s(vendor, [&](tarsk::base::http::SseEvent&) { ++events; });
  benchmark::DoNotOptimize(events);
  return mb_per_s;
}

// The SDKs, in one node process started on first use.
tarsk::bench::LinePeer* sdk_peer() {
  // The lambda runs once, so the variables are read on the first call only. If either is unset,
  // the peer stays empty for the whole process.
  static std::optional<tarsk::bench::LinePeer> instance = [] {
    std::optional<tarsk::bench::LinePeer> made;
    const char* script = std::getenv("TARSK_VENDOR_SDK_SCRIPT");
    const char* sdk_dir = std::getenv("TARSK_SDK_DIR");
    if (script != nullptr && sdk_dir != nullptr) {
      made.emplace(std::vector<std::string>{"node", script},
                   std::vector<std::pair<std::string, std::string>>{{"TARSK_SDK_DIR", sdk_dir}});
    }
    return made;
  }();
  // Null covers both a missing setup and a process that did not start, so callers need a single
  // test.
  return instance && instance->started() ? &*instance : nullptr;
}

std::optional<tarsk::base::json::Json> ask_sdk(std::string_view mode, Vendor vendor,
                                               std::string_view route) {
  auto* peer = sdk_peer();
  if (peer == nullptr) return std::nullopt;
  auto answer =
      peer->ask(fmt::format("{} {} {}", mode, vendor_name(vendor), sdk_base(vendor, route)));
  if (!answer) return std::nullopt;
  auto parsed = tarsk::base::json::parse_lenient(*answer);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

void BM_VendorStream_SideBySide(benchmark::State& state, Vendor vendor) {
  if (sdk_peer() == nullptr) {
    state.SkipWithError("needs the SDKs: run bench/vendor_stream_bench.sh");
    return;
  }
  // This call also builds the recordings before the first clock starts. Otherwise the server would
  // build them inside the first timed stream.
  const double megabytes = static_cast<double>(recording(vendor).size()) / 1e6;
  tarsk::bench::Samples ours, sdk;  // MB/s
  StreamTally tally;
  for (auto _ : state) {
    for (int round = 0; round < kThroughputRounds; ++round) {
      const auto began = Clock::now();
      tally = run_tarsk_stream(vendor, "recorded", false);
      const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
      if (tally.error) {
        state.SkipWithError(tally.error->c_str());
        return;
      }
      auto theirs = ask_sdk("throughput", vendor, "recorded");
      if (!theirs) {
        state.SkipWithError("the SDK run failed");
        return;
      }
      // Both samples are added only after both sides have finished, so the two sets stay equally
      // long and come from the same rounds.
      ours.add(megabytes / seconds);
      // The duration comes from the node process's answer, so the exchange of lines with it is not
      // part of the SDK's figure.
      sdk.add(megabytes / (*theirs)["seconds"].get<double>());
    }
  }
  const char* sdk_name = vendor == Vendor::Anthropic ? "@anthropic-ai/sdk" : "@google/genai";
  std::fprintf(stderr, "%s: a recorded stream of %.1f MB (%zu items) over loopback\n",
               std::string(vendor_name(vendor)).c_str(), megabytes, tally.items);
  tarsk::bench::print_side_by_side("  decode throughput (MB/s)", ours, sdk_name, sdk, "MB/s");
  tarsk::bench::Samples memory;
  // Runs after the state loop, so the time the library reports covers the loopback rounds alone.
  for (int run = 0; run < 3; ++run) memory.add(decode_in_memory_mb_per_s(vendor));
  std::fprintf(stderr, "  Tarsk decoding alone, from memory: min %.1f median %.1f MB/s\n",
               memory.min(), memory.median());
  // Times add up, rates do not: with 500 MB/s for decoding and 2000 MB/s for framing, framing
  // takes 500 / 2000, a quarter of the decoding time.
  tarsk::bench::Samples framing;
  for (int run = 0; run < 3; ++run) framing.add(frame_in_memory_mb_per_s(vendor));
  std::fprintf(stderr, "  of which the SSE framing alone: min %.1f median %.1f MB/s\n",
               framing.min(), framing.median());
  // Delay per chunk on paced streams, one of each.
  const StreamTally paced = run_tarsk_stream(vendor, "paced", true);
  auto theirs = ask_sdk("latency", vendor, "paced");
  // A failed paced stream only leaves out that side's line; the throughput results are still
  // reported.
  if (!paced.error) tarsk::bench::print_chunk_delays("Tarsk", 18, paced.latencies_us);
  if (theirs)
    tarsk::bench::print_chunk_delays(sdk_name, 18,
                                     (*theirs)["latencies_us"].get<std::vector<double>>());
  state.counters["ours_mb_s"] = ours.median();
  state.counters["sdk_mb_s"] = sdk.median();
  // Above 1 means that Tarsk is faster. Medians keep one slow round out of five from deciding the
  // result.
  state.counters["ratio"] = ours.median() / sdk.median();
  state.counters["memory_mb_s"] = memory.median();
}

// Decoding alone, from memory, for profiling (needs no SDK).
void BM_VendorStream_DecodeInMemory(benchmark::State& state, Vendor vendor) {
  // Holds the last iteration's value alone, so the counter is one run's rate and not an average.
  double mb_per_s = 0;
  for (auto _ : state) mb_per_s = decode_in_memory_mb_per_s(vendor);
  state.counters["mb_per_s"] = mb_per_s;
}

void BM_VendorStream_FrameInMemory(benchmark::State& state, Vendor vendor) {
  double mb_per_s = 0;
  for (auto _ : state) mb_per_s = frame_in_memory_mb_per_s(vendor);
  state.counters["mb_per_s"] = mb_per_s;
}

// Our side alone over loopback, round after round, for profiling (needs no
// SDK): min and median MB/s.
void BM_VendorStream_OursOverLoopback(benchmark::State& state, Vendor vendor) {
  const double megabytes = static_cast<double>(recording(vendor).size()) / 1e6;
  tarsk::bench::Samples ours;
  // Each iteration adds one sample, so the iteration count at the registration sets how many the
  // min and median rest on.
  for (auto _ : state) {
    const auto began = Clock::now();
    const StreamTally tally = run_tarsk_stream(vendor, "recorded", false);
    if (tally.error) return state.SkipWithError(tally.error->c_str());
    ours.add(megabytes / std::chrono::duration<double>(Clock::now() - began).count());
  }
  state.counters["min_mb_s"] = ours.min();
  state.counters["median_mb_s"] = ours.median();
}

}  // namespace

// Real time, because the server and the client's engine work on other threads, whose CPU time the
// library does not count by default.
BENCHMARK_CAPTURE(BM_VendorStream_OursOverLoopback, anthropic, Vendor::Anthropic)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_VendorStream_OursOverLoopback, gemini, Vendor::Gemini)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9)
    ->UseRealTime();
// All decoding happens on the calling thread, so the default CPU time is a fair measure here.
BENCHMARK_CAPTURE(BM_VendorStream_DecodeInMemory, anthropic, Vendor::Anthropic)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_VendorStream_DecodeInMemory, gemini, Vendor::Gemini)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_VendorStream_FrameInMemory, anthropic, Vendor::Anthropic)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_VendorStream_FrameInMemory, gemini, Vendor::Gemini)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
// One iteration is enough, as the rounds are repeated inside the benchmark.
BENCHMARK_CAPTURE(BM_VendorStream_SideBySide, anthropic, Vendor::Anthropic)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_VendorStream_SideBySide, gemini, Vendor::Gemini)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
