// The Bedrock ConverseStream reply: AWS event-stream frames decoded from the
// body as it arrives, each message a step of the stream's state machine, as
// the adapter's stream task runs them.
//
// The first byte of the input chooses how the rest is read: odd, as the body
// it is; even, with the checksums of every frame it holds set right first,
// so that the lengths, headers and payloads behind them are reached.
//
// Whatever the body: the decoder hands out the same messages however the
// body is cut into blocks, and a message with only string headers encodes
// back to its own bytes; the stream gives exactly one terminal item (an
// error or the chunk marked done), and that one last, the same however the
// body is cut.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/aws/event_stream.hpp"
#include "fuzz/fuzz_check.hpp"
#include "providers/bedrock/stream.hpp"
#include "providers/chunk_stream.hpp"

namespace tarsk::fuzz::bedrock_stream_target {
namespace {

using namespace tarsk;
using base::aws::EventStreamDecoder;
using base::aws::EventStreamMessage;
using providers::ChunkItem;

std::uint32_t read_u32(const std::string& bytes, std::size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

void write_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

std::uint32_t crc_of(const std::string& bytes, std::size_t at, std::size_t size,
                     std::uint32_t start = 0) {
  return static_cast<std::uint32_t>(
      ::crc32(start, reinterpret_cast<const Bytef*>(bytes.data() + at), static_cast<uInt>(size)));
}

// Sets both checksums of every whole frame, from the start while the frames'
// lengths fit.
std::string with_checksums(std::string body) {
  std::size_t at = 0;
  while (body.size() - at >= 16) {
    const std::uint32_t total = read_u32(body, at);
    if (total < 16 || total > body.size() - at) break;
    write_u32(body, at + 8, crc_of(body, at, 8));
    write_u32(body, at + total - 4, crc_of(body, at + 8, total - 12, crc_of(body, at, 8)));
    at += total;
  }
  return body;
}

struct Decoded {
  std::vector<EventStreamMessage> messages;
  bool failed = false;
  bool partial = false;
  bool operator==(const Decoded&) const = default;
};

Decoded decode(const std::vector<std::string_view>& blocks) {
  Decoded out;
  EventStreamDecoder decoder;
  for (std::string_view block : blocks) {
    decoder.feed(block);
    for (;;) {
      auto message = decoder.next();
      if (!message) {
        out.failed = true;
        return out;
      }
      if (!*message) break;
      out.messages.push_back(std::move(**message));
    }
  }
  out.partial = decoder.has_partial_message();
  return out;
}

// The adapter's loop: chunks as the messages give them, then the error or
// the last chunk.
std::vector<ChunkItem> read_stream(const std::vector<std::string_view>& blocks) {
  const auto response_error = [] {
    return std::unexpected(core::CoreError::provider("Bedrock stream failed: response error"));
  };
  std::vector<ChunkItem> items;
  providers::BedrockStreamState state;
  EventStreamDecoder decoder;
  for (std::string_view block : blocks) {
    decoder.feed(block);
    for (;;) {
      auto message = decoder.next();
      if (!message) {
        items.push_back(response_error());
        return items;
      }
      if (!*message) break;
      auto chunk = providers::bedrock_stream_step(state, **message);
      if (!chunk) {
        items.push_back(std::unexpected(std::move(chunk).error()));
        return items;
      }
      if (*chunk) items.push_back(std::move(**chunk));
    }
  }
  if (decoder.has_partial_message()) {
    items.push_back(response_error());
  } else {
    items.push_back(providers::bedrock_stream_finish(state));
  }
  return items;
}

bool is_terminal(const ChunkItem& item) { return !item || item->done; }

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(bedrock_stream)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string body(fuzz::as_text(data + 1, size - 1));
  if (data[0] % 2 == 0) body = with_checksums(std::move(body));

  const Decoded whole = decode({body});
  FUZZ_CHECK(decode(fuzz::split_pieces(body)) == whole);
  for (const EventStreamMessage& message : whole.messages) {
    FUZZ_CHECK(message.payload.size() <= base::aws::kEventStreamMaxPayload);
    std::vector<std::pair<std::string, std::string>> strings;
    for (const auto& header : message.headers)
      if (header.type == 7) strings.emplace_back(header.name, header.value);
    if (strings.size() != message.headers.size()) continue;
    const std::string encoded = base::aws::encode_event_stream_message(strings, message.payload);
    const Decoded again = decode({encoded});
    FUZZ_CHECK(!again.failed && !again.partial && again.messages.size() == 1);
    FUZZ_CHECK(again.messages.front() == message);
  }

  const std::vector<ChunkItem> items = read_stream({body});
  FUZZ_CHECK(is_terminal(items.back()));
  for (std::size_t i = 0; i + 1 < items.size(); ++i) FUZZ_CHECK(!is_terminal(items[i]));
  FUZZ_CHECK(read_stream(fuzz::split_pieces(body)) == items);
  return 0;
}

}  // namespace tarsk::fuzz::bedrock_stream_target
