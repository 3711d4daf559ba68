/*
 * Turns raw event-stream bytes into UTF-8 text with LF line ends, and splits a block into its
 * event name and data lines. What a chunk leaves open, a CR or part of a character, waits in the
 * buffer's members for the next append().
 */
#include "core/mcp_client/event_stream.hpp"

#include "base/unicode.hpp"

namespace tarsk::core::mcp {
namespace {

// A CR is held until the next character shows whether an LF belongs to it: CR LF gives one line
// end, CR CR two.
void put(std::string& out, bool& pending_cr, char c) {
  if (pending_cr) {
    pending_cr = false;
    out.push_back('\n');
    if (c == '\n') return;  // CR LF is one line end
  }
  if (c == '\r') {
    pending_cr = true;
    return;
  }
  out.push_back(c);
}

std::string trimmed(std::string_view text) {
  return std::string(base::unicode::trim_white_space(text));
}

}  // namespace

std::expected<void, std::string> EventStreamBuffer::append(std::string_view bytes) {
  std::string input = std::move(pending_bytes_);
  pending_bytes_.clear();
  input.append(bytes);
  std::string decoded;
  decoded.reserve(input.size());
  std::size_t pos = 0;
  while (pos < input.size()) {
    unsigned char c = static_cast<unsigned char>(input[pos]);
    if (c < 0x80) {
      put(decoded, pending_cr_, static_cast<char>(c));
      ++pos;
      continue;
    }
    auto d = base::unicode::decode_utf8(input, pos);
    if (d.fault && *d.fault == base::unicode::Utf8ErrorKind::Incomplete && input.size() - pos < 4) {
      pending_bytes_ = input.substr(pos);  // wait for the rest of the character
      break;
    }
    // Multi-byte characters bypass put(), so a held CR is written out here.
    if (pending_cr_) {
      decoded.push_back('\n');
      pending_cr_ = false;
    }
    if (d.fault) {
      base::unicode::append_utf8(decoded, base::unicode::kReplacementCharacter);
      pos += 1;
    } else {
      decoded.append(input, pos, d.length);
      pos += d.length;
    }
  }
  // Only unread text counts towards the limit, and reaching it exactly is allowed.
  const std::size_t kept = text_.size() - taken_;
  if (kept + decoded.size() > max_bytes_)
    return std::unexpected(mcp_message_too_large_text(max_bytes_));
  // Read text is erased once it is at least as long as the rest or room is short, which spares
  // moving the rest on each call.
  if (taken_ > 0 && (taken_ >= kept || text_.size() + decoded.size() > max_bytes_)) {
    text_.erase(0, taken_);
    taken_ = 0;
  }
  text_ += decoded;
  return {};
}

EventBlock EventStreamBuffer::parse_block(std::string_view block) {
  EventBlock out;
  std::size_t start = 0;
  while (start <= block.size()) {
    std::size_t end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(start, end - start);
    if (line.starts_with("event:")) {
      // A later event line replaces an earlier one, while data lines add up.
      out.event = trimmed(line.substr(6));
    } else if (line.starts_with("data:")) {
      out.data.push_back(trimmed(line.substr(5)));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace tarsk::core::mcp
