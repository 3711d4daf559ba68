#pragma once

// The redaction of a relayed event stream (a native route's 2xx answer):
// the credential's texts (gateway/relay_secrets.hpp) taken out of it in
// every form base/redact.hpp finds, the way the client reads the stream.
//
// - Each event is redacted whole: a secret anywhere in it, its JSON-escaped
//   and percent-encoded forms too, becomes "[REDACTED]". An event goes on
//   as soon as its end (its blank line) has come; what could begin a secret
//   is known only within one event.
// - The text of a content block is redacted across the events that carry
//   it, as a client joins their deltas: the text deltas of Responses events
//   ("response.output_text.delta" and every other "….delta" with a string
//   `delta`), of Anthropic's `content_block_delta` (`text`, `thinking`,
//   `partial_json`) and of Gemini's candidates (`text` of their parts,
//   thoughts apart). What may begin a secret at the end of one delta waits
//   for the block's next delta (the event goes on without it), and when the
//   block ends first (any other event of the stream but Anthropic's `ping`,
//   or the stream's end) it goes out in a delta event of its own, made
//   from the block's last one (for Gemini, a candidate with that one text
//   part), just before the event that ended the block. An event whose text
//   changes is written again (its data as one line of compact JSON, its
//   other lines as they came); every other event goes on byte for byte.
// - An event whose end has not come is held until it does, or until
//   `release` (the relay calls it kHeldEventRelease after it began to hold:
//   a service that cuts an event and waits does not hold up what it sent);
//   the rest of such an event then goes on as it comes, with only a tail
//   that may begin a secret held back (base::StreamRedactor), itself
//   released the same way; what a release sent is looked at with the
//   event's next bytes, so that a secret it began and they complete is cut
//   where they come (the client never gets it whole).
//
// Bounds: an event of more than kMaxEventBytes goes on in pieces as a
// released one does; the blocks that hold text are those of the last
// event's deltas (any other block has ended), each holding at most what a
// StreamRedactor holds. Linear in the stream. Called on one thread at a
// time.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/redact.hpp"
#include "gateway/native/native_usage.hpp"

namespace tarsk::gateway {

inline constexpr std::chrono::milliseconds kHeldEventRelease{5};

class NativeStreamRedactor {
 public:
  static constexpr std::size_t kMaxEventBytes = std::size_t{16} << 20;

  // The deltas of `family` are read for their text (NoScan: none is).
  NativeStreamRedactor(NativeStreamFamily family, std::vector<std::string> secrets);
  ~NativeStreamRedactor();
  NativeStreamRedactor(const NativeStreamRedactor&) = delete;
  NativeStreamRedactor& operator=(const NativeStreamRedactor&) = delete;

  // What of the stream so far can go on now.
  std::string push(std::string_view bytes);
  // Whether bytes of an unfinished event are held back, and how many.
  bool holding() const;
  std::size_t held() const;
  // Everything held of the unfinished event, redacted as far as it goes
  // (but an escape or a character cut at its end, which waits for its rest):
  // the event goes on unrewritten.
  std::string release();
  // At the stream's end: everything still held.
  std::string finish();

 private:
  struct Block;

  // A whole event, redacted, with the held texts of the blocks it ends
  // before it.
  void take_event(std::string_view event, std::string& out);
  // The bytes of an event that goes on as it comes.
  void pass(std::string_view bytes, bool event_ends, std::string& out);
  // The texts of every held block (or of those that `keep` does not name),
  // each as a delta event of its own.
  void flush_blocks(std::string& out, const std::vector<std::string>* keep = nullptr);
  void flush_block(Block& block, std::string& out);
  Block& block(const std::string& key);
  // Where the event that `text` continues from `from` ends (after its blank
  // line), or npos; the search's state goes on from call to call.
  std::size_t event_end(std::string_view text, std::size_t from);

  const NativeStreamFamily family_;
  const std::vector<std::string> secrets_;
  base::StreamRedactor passing_;
  // The unfinished event (when not passing), and where its search for an
  // end goes on.
  std::string event_;
  std::size_t searched_ = 0;
  // The unfinished event goes on as it comes.
  bool passing_event_ = false;
  // The search for an event's end: the line under way has no byte yet, and
  // the last byte was a CR (which an LF may follow).
  bool line_empty_ = true;
  bool after_cr_ = false;
  // The event's blank line was a CR, the last byte that came: it ends with
  // the next byte (after it, when that is an LF).
  bool cr_ended_ = false;
  std::deque<std::unique_ptr<Block>> blocks_;  // in the order they began to hold
};

}  // namespace tarsk::gateway
