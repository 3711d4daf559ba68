/*
 * Encodes bytes as padded base64 and decodes such text strictly. Both public decoders size their
 * output by an upper bound and hand it to one shared routine, which gives the length written or a
 * single fault. That routine takes the groups before the last through four lookup tables, then
 * walks the last group symbol by symbol, since padding may stand only there. The tables are
 * computed at compile time from the encoder's alphabet, so the two directions cannot disagree.
 */
#include "base/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace tarsk::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Lies outside the 0 to 63 of real symbols. "=" gets it too, so padding inside an earlier group is
// reported as an invalid byte.
constexpr std::uint8_t kInvalid = 0xff;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  // Stops at 64, so the zero that ends the literal gets no entry.
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
std::uint8_t value_of(char c) { return kDecode[static_cast<unsigned char>(c)]; }

Base64Error invalid_byte(std::size_t index, char c) {
  return {Base64Error::Kind::InvalidByte, index, static_cast<std::uint8_t>(c)};
}

}  // namespace

std::string Base64Error::message() const {
  switch (kind) {
    case Kind::InvalidByte:
      // fmt prints a `std::uint8_t` as a number, so a line break shows as 10.
      return fmt::format("Invalid symbol {}, offset {}.", byte, index);
    case Kind::InvalidLength:
      return fmt::format("Invalid input length: {}", index);
    case Kind::InvalidLastSymbol:
      return fmt::format("Invalid last symbol {}, offset {}.", byte, index);
    case Kind::InvalidPadding:
      return "Invalid padding";
  }
  // Reached only if `kind` holds a value that names no enumerator.
  return "Invalid padding";
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One byte fills two symbols, the second ending in four zero bits: 0x41 gives 16 and 16, thus
  // "QQ==". Two bytes fill three symbols: 0x41 0x42 gives "QUI=".
  if (rest == 1) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kPad;
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {

// The symbols of a group as the bits of its three bytes, one table per
// place in the group; bit 24 marks a byte outside the alphabet.
constexpr std::uint32_t kBadSymbol = std::uint32_t{1} << 24;

// With the shift done ahead, a group costs four lookups and three ORs. Symbol bits stay within 0
// to 23, so the mark in bit 24 survives the OR whatever the other symbols are.
constexpr std::array<std::uint32_t, 256> make_place_table(int shift) {
  std::array<std::uint32_t, 256> table{};
  for (std::size_t c = 0; c < 256; ++c) {
    table[c] = kDecode[c] == kInvalid ? kBadSymbol : std::uint32_t{kDecode[c]} << shift;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kPlace0 = make_place_table(18);
constexpr std::array<std::uint32_t, 256> kPlace1 = make_place_table(12);
constexpr std::array<std::uint32_t, 256> kPlace2 = make_place_table(6);
constexpr std::array<std::uint32_t, 256> kPlace3 = make_place_table(0);

std::uint32_t group_bits(const char* group) {
  const auto at = [&](int i) { return static_cast<unsigned char>(group[i]); };
  return kPlace0[at(0)] | kPlace1[at(1)] | kPlace2[at(2)] | kPlace3[at(3)];
}

// The most bytes a text can decode to.
std::size_t decoded_size_bound(std::size_t length) { return length / 4 * 3 + 3; }

// Decodes `text` into `out` (room for decoded_size_bound bytes); gives the
// number of bytes written.
std::expected<std::size_t, Base64Error> decode_into(std::string_view text, char* out) {
  const std::size_t len = text.size();
  const std::size_t rem = len % 4;

  // A stray byte (typically a line break) after the last complete group is
  // named as such rather than as a length fault.
  if (rem == 1 && text.back() != kPad && value_of(text.back()) == kInvalid) {
    // Checked ahead of the groups, so it wins over an earlier fault: "QU!D\n" names the line break
    // at offset 4, not the "!" at 2.
    return std::unexpected(invalid_byte(len - 1, text.back()));
  }

  // Every group but the last, which may carry padding, holds four symbols.
  std::size_t body_len = len - rem;
  // A length that is a multiple of four ends in a whole group that may be padded, so it is left to
  // the second loop: length 8 gives 4 here.
  if (rem == 0 && body_len >= 4) body_len -= 4;

  char* const begin = out;
  for (std::size_t i = 0; i < body_len; i += 4) {
    const std::uint32_t n = group_bits(text.data() + i);
    if ((n & kBadSymbol) != 0) {
      // Needs no end condition: the mark means that one of these four bytes is invalid, and the
      // scan stops at the first.
      for (std::size_t j = i;; ++j) {
        if (value_of(text[j]) == kInvalid) return std::unexpected(invalid_byte(j, text[j]));
      }
    }
    out[0] = static_cast<char>(n >> 16);
    out[1] = static_cast<char>(n >> 8);
    out[2] = static_cast<char>(n);
    out += 3;
  }

  // The last group: one to four symbols followed by padding.
  std::array<std::uint8_t, 4> symbols{};
  std::size_t symbol_count = 0;
  std::size_t pad_count = 0;
  std::size_t first_pad = 0;
  char last_symbol = 0;
  for (std::size_t i = body_len; i < len; ++i) {
    const char c = text[i];
    const std::size_t in_group = i - body_len;
    if (c == kPad) {
      // Padding may only follow at least two symbols.
      if (in_group < 2) return std::unexpected(invalid_byte(i, c));
      // Kept for the case that a symbol follows: "QQ=Q" names the "=" at offset 2, not the "Q"
      // after it.
      if (pad_count == 0) first_pad = i;
      ++pad_count;
      continue;
    }
    // A symbol after padding: the padding is what is out of place.
    if (pad_count > 0) return std::unexpected(invalid_byte(first_pad, kPad));
    const std::uint8_t v = value_of(c);
    if (v == kInvalid) return std::unexpected(invalid_byte(i, c));
    last_symbol = c;
    symbols[symbol_count++] = v;
  }

  // Only a length of 4k + 1 leaves a single symbol, so the sum is the input length: "QUJDR" gives
  // 4 + 1 = 5.
  if (len > 0 && symbol_count < 2) {
    return std::unexpected(
        Base64Error{Base64Error::Kind::InvalidLength, body_len + symbol_count, 0});
  }
  // Catches absent or short padding: "QQ" counts 2 and "QQ=" counts 3.
  if ((symbol_count + pad_count) % 4 != 0) {
    return std::unexpected(Base64Error{Base64Error::Kind::InvalidPadding, 0, 0});
  }

  const std::size_t tail_bytes = symbol_count * 6 / 8;
  // Packed from the top bit down, so the output bytes are the top bytes of `n`; absent symbols
  // count as zero.
  const std::uint32_t n = (std::uint32_t{symbols[0]} << 26) | (std::uint32_t{symbols[1]} << 20) |
                          (std::uint32_t{symbols[2]} << 14) | (std::uint32_t{symbols[3]} << 8);
  const std::uint32_t unused =
      tail_bytes == 0 ? ~std::uint32_t{0} : (~std::uint32_t{0} >> (tail_bytes * 8));
  // "QQ==" gives 0x41000000 and passes; "QR==" gives 0x41100000, where the mask 0x00FFFFFF finds a
  // set bit. For the empty text `n` is 0, so it passes even the full mask.
  if ((n & unused) != 0) {
    return std::unexpected(Base64Error{Base64Error::Kind::InvalidLastSymbol,
                                       body_len + symbol_count - 1,
                                       static_cast<std::uint8_t>(last_symbol)});
  }
  for (std::size_t k = 0; k < tail_bytes; ++k) *out++ = static_cast<char>(n >> (24 - 8 * k));
  return static_cast<std::size_t>(out - begin);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out(decoded_size_bound(text.size()));
  auto written = decode_into(text, reinterpret_cast<char*>(out.data()));
  if (!written) return std::unexpected(written.error());
  // Cuts the vector from the bound to what was written: "QQ==" gets room for 6 bytes and keeps 1.
  out.resize(*written);
  return out;
}

std::expected<std::string, Base64Error> base64_decode_string(std::string_view text) {
  std::string out;
  std::expected<std::size_t, Base64Error> written;
  // Written in place, without first filling the room with zeros.
  out.resize_and_overwrite(decoded_size_bound(text.size()), [&](char* room, std::size_t) {
    // The callback can only return a size, so the error leaves through `written`; 0 keeps the
    // string empty on failure.
    written = decode_into(text, room);
    return written ? *written : 0;
  });
  if (!written) return std::unexpected(written.error());
  return out;
}

}  // namespace tarsk::base
