/*
 * Cuts a text by moving a byte window along a trimmed view of it, one window per pass of the loop
 * in TextChunker::next. Each pass picks an end, trims the piece between start and end, and stores
 * where the following window begins. The chunker owns only offsets, so the caller's text has to
 * stay alive until the last piece is out. chunk_text drains a chunker into a vector.
 */
#include "app/commands/knowledge/chunker.hpp"

#include "base/unicode.hpp"

namespace tarsk::app {
namespace {

// UTF-8 continuation bytes have the form 10xxxxxx, and any other byte starts a character. A
// position at or past the end counts as a boundary, so scans stop there without reading beyond the
// text.
bool is_boundary(std::string_view text, std::size_t pos) {
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

// The end of the window [start, candidate): the latest good break in its
// second half, or the candidate itself.
std::size_t break_point(std::string_view text, std::size_t start, std::size_t candidate) {
  const std::string_view w = text.substr(start, candidate - start);
  const std::size_t half = w.size() / 2;
  // The break stays inside the window. With 12 letters, a blank line and 10 more letters at size
  // 20, half is 10 and the break is found at 12, so the window ends at 14.
  if (auto p = w.rfind("\n\n"); p != std::string_view::npos && p >= half) return start + p + 2;
  if (auto p = w.rfind('\n'); p != std::string_view::npos && p >= half) return start + p + 1;
  for (std::size_t i = w.size(); i-- > half;) {
    const char c = w[i];
    if (c != '.' && c != '!' && c != '?') continue;
    if (i + 1 == w.size() || w[i + 1] == ' ' || w[i + 1] == '\n') return start + i + 1;
  }
  if (auto p = w.rfind(' '); p != std::string_view::npos && p >= half) return start + p + 1;
  return candidate;
}

}  // namespace

// done_ is computed from the trimmed text_, which is declared first and so initialised first.
// Empty or all-white text starts out done and yields nothing.
TextChunker::TextChunker(std::string_view text, std::int32_t size, std::int32_t overlap)
    : text_(base::unicode::trim_white_space(text)),
      size_(static_cast<std::size_t>(size < 1 ? kDefaultChunkSize : size)),
      overlap_(static_cast<std::size_t>(overlap < 0 ? 0 : overlap)),
      done_(text_.empty()) {}

std::optional<ChunkPiece> TextChunker::next() {
  const std::string_view t = text_;
  const std::size_t len = t.size();
  while (!done_) {
    if (len <= size_) {
      done_ = true;
      return ChunkPiece{std::string(t), index_++};
    }
    const std::size_t start = start_;
    std::size_t end = start + size_;
    if (end >= len) {
      end = len;
    } else {
      while (end > start && !is_boundary(t, end)) --end;
      // At size 1 a two-byte character moves end from 1 back to 0, and the scan below then carries
      // it forward to 2.
      if (end == start) {
        // Narrower than the character at the start: take that character whole.
        end = start + 1;
        while (end < len && !is_boundary(t, end)) ++end;
      } else {
        end = break_point(t, start, end);
      }
    }
    const std::string_view piece = base::unicode::trim_white_space(t.substr(start, end - start));
    if (end == len) {
      done_ = true;
    } else {
      const std::size_t d = end - start;
      // Stepping back by an overlap as long as the window would not advance. The step can land
      // inside a character and is then moved forward, which shortens the overlap: with three-byte
      // characters, 1998 - 200 = 1798 becomes 1800.
      std::size_t next = d > overlap_ ? end - overlap_ : end;
      if (next <= start) next = start + 1;
      while (next < len && !is_boundary(t, next)) ++next;
      if (next >= len) done_ = true;
      start_ = next;
    }
    // An all-white window falls through to another pass, leaving index_ unchanged so the numbering
    // has no gaps.
    if (!piece.empty()) return ChunkPiece{std::string(piece), index_++};
  }
  return std::nullopt;
}

std::vector<ChunkPiece> chunk_text(std::string_view text, std::int32_t size, std::int32_t overlap) {
  std::vector<ChunkPiece> chunks;
  TextChunker chunker(text, size, overlap);
  while (auto piece = chunker.next()) chunks.push_back(std::move(*piece));
  return chunks;
}

}  // namespace tarsk::app
