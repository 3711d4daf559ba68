// The HTTP/1.1 answer reader of the engine's own connections
// (base/http/http1_response.hpp) beside Boost.Beast's response parser, over
// one chunked event stream of about 16 MB (a chat completion's events, one
// chunk each) as a connection hands it over: in reads of 128 KiB (an answer
// that arrives faster than it is read) and of 64 bytes (a trickle). Both
// hand body bytes out as views of the input, and both are given the bytes
// as a connection would: the reader keeps a partial line itself, Beast's
// parser is given what it left untaken again with the next read.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "base/http/http1_response.hpp"

namespace {

using tarsk::base::http::Http1ResponseReader;

const std::string& event_stream() {
  static const std::string answer = [] {
    constexpr std::size_t kTarget = 16 << 20;
    std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
        "Cache-Control: no-cache\r\nX-Request-Id: req_0123456789abcdef\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    out.reserve(kTarget + 4096);
    char size[32];
    for (std::size_t i = 0; out.size() < kTarget; ++i) {
      const std::string event =
          "data: {\"id\":\"chatcmpl-9x8YzAbCdEfGhIjKlMnOpQrStUv\",\"object\":\"chat.completion."
          "chunk\",\"created\":1718000000,\"model\":\"gpt-4o-mini-2024-07-18\",\"choices\":[{"
          "\"index\":0,\"delta\":{\"content\":\" word" +
          std::to_string(i % 97) + "\"},\"finish_reason\":null}]}\n\n";
      const int length = std::snprintf(size, sizeof size, "%zx\r\n", event.size());
      out.append(size, static_cast<std::size_t>(length)).append(event).append("\r\n");
    }
    out += "0\r\n\r\n";
    return out;
  }();
  return answer;
}

std::size_t read_with_reader(const std::string& answer, std::size_t piece) {
  Http1ResponseReader reader;
  std::size_t body = 0;
  for (std::size_t at = 0; at < answer.size(); at += piece) {
    std::string_view input(answer.data() + at, std::min(piece, answer.size() - at));
    while (true) {
      std::size_t used = 0;
      const Http1ResponseReader::Event event = reader.next(input, used);
      input.remove_prefix(used);
      if (event.kind == Http1ResponseReader::Event::Kind::NeedMore) break;
      if (event.kind == Http1ResponseReader::Event::Kind::Data) body += event.data.size();
      if (event.kind == Http1ResponseReader::Event::Kind::Head) reader.take_head();
      if (event.kind == Http1ResponseReader::Event::Kind::End) return body;
      if (event.kind == Http1ResponseReader::Event::Kind::Error) return 0;
    }
  }
  return body;
}

// Beast's parser with the body handed out as views, as the reader does.
class CountingParser final : public boost::beast::http::basic_parser<false> {
 public:
  std::size_t body = 0;
  std::size_t fields = 0;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;
  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code&) override {}
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view, string_view, error_code&) override {
    ++fields;
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view data, error_code&) override {
    body += data.size();
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code&) override {
    body += data.size();
    return data.size();
  }
  void on_finish_impl(error_code&) override {}
};

std::size_t read_with_beast(const std::string& answer, std::size_t piece) {
  CountingParser parser;
  parser.eager(true);
  parser.body_limit(boost::none);
  std::string held;  // what the parser left untaken, given again with the next read
  for (std::size_t at = 0; at < answer.size() && !parser.is_done(); at += piece) {
    const std::string_view read(answer.data() + at, std::min(piece, answer.size() - at));
    std::string_view input = read;
    if (!held.empty()) {
      held.append(read);
      input = held;
    }
    while (!input.empty() && !parser.is_done()) {
      boost::beast::error_code error;
      const std::size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), error);
      input.remove_prefix(used);
      if (error == boost::beast::http::error::need_more) break;
      if (error) return 0;
    }
    held.assign(input);
  }
  return parser.body;
}

void BM_Http1ReaderEventStream(benchmark::State& state) {
  const std::string& answer = event_stream();
  const bool beast = state.range(0) == 1;
  const auto piece = static_cast<std::size_t>(state.range(1));
  std::size_t body = 0;
  for (auto _ : state) {
    body = beast ? read_with_beast(answer, piece) : read_with_reader(answer, piece);
    benchmark::DoNotOptimize(body);
  }
  static const bool same = read_with_reader(answer, 1 << 10) == read_with_beast(answer, 1 << 10);
  if (body == 0 || !same) state.SkipWithError("the stream was not read whole");
  state.SetLabel(beast ? "Beast's parser" : "the reader");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}

}  // namespace

BENCHMARK(BM_Http1ReaderEventStream)
    ->ArgsProduct({{0, 1}, {128 << 10, 64}})
    ->ArgNames({"beast", "read"})
    ->Unit(benchmark::kMillisecond);
