// Throughput of the SSE reader on a chat-completions-like stream of about
// 64 MB: one small JSON chunk per event, the body cut into network-sized
// blocks, as a streamed reply arrives.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/http/sse.hpp"

namespace {

using tarsk::base::http::SseEvent;
using tarsk::base::http::SseReader;

// Built on the first call and kept for the life of the process, so both block sizes read the same
// bytes and views into it stay valid.
const std::string& chat_stream() {
  static const std::string body = [] {
    constexpr std::size_t kTarget = 64 << 20;
    // The last entry holds a backslash and an n, the JSON escape; a raw line break there would end
    // the data line inside the JSON.
    const char* const words[] = {"The",   " quick", " brown", " fox", " 你好", " jumps",
                                 " over", " the",   " lazy",  " dog", ".\\n"};
    std::string out;
    // The loop stops after the event that crosses the target, so the spare 4096 bytes hold that
    // overshoot and the closing event without a reallocation.
    out.reserve(kTarget + 4096);
    out += ": OPENROUTER PROCESSING\n\n";
    for (std::size_t i = 0; out.size() < kTarget; ++i) {
      out +=
          "data: {\"id\":\"chatcmpl-9x8YzAbCdEfGhIjKlMnOpQrStUv\",\"object\":\"chat.completion."
          "chunk\",\"created\":1718000000,\"model\":\"gpt-4o-mini-2024-07-18\","
          "\"system_fingerprint\":\"fp_0123456789\",\"choices\":[{\"index\":0,\"delta\":{"
          "\"content\":\"";
      out += words[i % std::size(words)];
      out += "\"},\"logprobs\":null,\"finish_reason\":null}]}\n\n";
    }
    out += "data: [DONE]\n\n";
    return out;
  }();
  return body;
}

void BM_SseReaderChatStream(benchmark::State& state) {
  const std::string& body = chat_stream();
  const std::size_t block = static_cast<std::size_t>(state.range(0));
  std::vector<SseEvent> events;
  events.reserve(1024);
  std::size_t total_events = 0;
  for (auto _ : state) {
    // A new reader for each pass, so no state is carried from one pass into the next.
    SseReader reader;
    total_events = 0;
    // The last block may be shorter, as substr cuts the count at the end of the body.
    for (std::size_t pos = 0; pos < body.size(); pos += block) {
      events.clear();
      if (!reader.feed(std::string_view(body).substr(pos, block), events)) {
        state.SkipWithError("feed failed");
        return;
      }
      total_events += events.size();
    }
    // Emptied again, or the last block's events would be counted twice.
    events.clear();
    if (!reader.finish(events)) state.SkipWithError("finish failed");
    total_events += events.size();
    benchmark::DoNotOptimize(total_events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["events"] = static_cast<double>(total_events);
  // total_events covers one pass, hence the product with the iterations before the division by
  // time.
  state.counters["events_per_second"] = benchmark::Counter(
      static_cast<double>(total_events) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
// 16 KiB: a typical network read; 64 bytes: small TLS records cut mid-line.
BENCHMARK(BM_SseReaderChatStream)->Arg(16 << 10)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
