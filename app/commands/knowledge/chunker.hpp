#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::app {

inline constexpr std::int32_t kDefaultChunkSize = 2000;
inline constexpr std::int32_t kDefaultChunkOverlap = 200;

struct ChunkPiece {
  std::string content;  // trimmed, never empty
  std::int32_t index = 0;
};

// Cuts UTF-8 text into overlapping windows of at most `size` bytes. Each
// window prefers to end after a blank line, then a line feed, then a
// sentence end (". ", "! ", "? " or the mark as the window's last byte), then
// a space, taking the latest such place in the window's second half, else
// the window's full length moved back to a character boundary. The next
// window starts `overlap` bytes before the previous end (at the end itself
// when the window was no longer than the overlap). Pieces are trimmed of
// Unicode white space; all-white pieces are skipped without using an index.
//
// A size below 1 means the default 2000 and a negative overlap means 0; a
// window always holds at least one whole character, so the cutting ends.
std::vector<ChunkPiece> chunk_text(std::string_view text, std::int32_t size, std::int32_t overlap);

// The same pieces one at a time, so that a long text is never held as
// pieces all at once. The text must outlive the chunker.
class TextChunker {
 public:
  TextChunker(std::string_view text, std::int32_t size, std::int32_t overlap);
  // The next piece; none after the last.
  std::optional<ChunkPiece> next();

 private:
  std::string_view text_;  // trimmed
  std::size_t size_;
  std::size_t overlap_;
  std::size_t start_ = 0;
  std::int32_t index_ = 0;
  bool done_ = false;
};

}  // namespace tarsk::app
