#include "base/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace tarsk::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

std::uint8_t value_of(char c) { return kDecode[static_cast<unsigned char>(c)]; }

Base64Error invalid_byte(std::size_t index, char c) {
  return {Base64Error::Kind::InvalidByte, index, static_cast<std::uint8_t>(c)};
}

}  // namespace

std::string Base64Error::message() const {
  switch (kind) {
    case Kind::InvalidByte:
      return fmt::format("Invalid symbol {}, offset {}.", byte, index);
    case Kind::InvalidLength:
      return fmt::format("Invalid input length: {}", index);
    case Kind::InvalidLastSymbol:
      return fmt::format("Invalid last symbol {}, offset {}.", byte, index);
    case Kind::InvalidPadding:
      return "Invalid padding";
  }
  return "Invalid padding";
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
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

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  const std::size_t len = text.size();
  const std::size_t rem = len % 4;

  // A stray byte (typically a line break) after the last complete group is
  // named as such rather than as a length fault.
  if (rem == 1 && text.back() != kPad && value_of(text.back()) == kInvalid) {
    return std::unexpected(invalid_byte(len - 1, text.back()));
  }

  // Every group but the last, which may carry padding, holds four symbols.
  std::size_t body_len = len - rem;
  if (rem == 0 && body_len >= 4) body_len -= 4;

  std::vector<std::uint8_t> out;
  out.reserve(len / 4 * 3 + 3);
  for (std::size_t i = 0; i < body_len; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      std::uint8_t v = value_of(text[i + j]);
      if (v == kInvalid) return std::unexpected(invalid_byte(i + j, text[i + j]));
      n = (n << 6) | v;
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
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

  if (len > 0 && symbol_count < 2) {
    return std::unexpected(
        Base64Error{Base64Error::Kind::InvalidLength, body_len + symbol_count, 0});
  }
  if ((symbol_count + pad_count) % 4 != 0) {
    return std::unexpected(Base64Error{Base64Error::Kind::InvalidPadding, 0, 0});
  }

  const std::size_t tail_bytes = symbol_count * 6 / 8;
  const std::uint32_t n = (std::uint32_t{symbols[0]} << 26) | (std::uint32_t{symbols[1]} << 20) |
                          (std::uint32_t{symbols[2]} << 14) | (std::uint32_t{symbols[3]} << 8);
  const std::uint32_t unused =
      tail_bytes == 0 ? ~std::uint32_t{0} : (~std::uint32_t{0} >> (tail_bytes * 8));
  if ((n & unused) != 0) {
    return std::unexpected(Base64Error{Base64Error::Kind::InvalidLastSymbol,
                                       body_len + symbol_count - 1,
                                       static_cast<std::uint8_t>(last_symbol)});
  }
  for (std::size_t k = 0; k < tail_bytes; ++k)
    out.push_back(static_cast<std::uint8_t>(n >> (24 - 8 * k)));
  return out;
}

}  // namespace tarsk::base
