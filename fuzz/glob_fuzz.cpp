// Glob patterns of the agent's Glob tool: compiling and matching, and the
// literal prefix the walk starts from.
//
// The input is cut at NUL bytes: a pattern, then paths to match it against.
//
// Patterns and paths are matched as characters, so the checks take valid
// UTF-8 only (a pattern comes from the tool's JSON input, and the tool
// matches no path that is not UTF-8).
//
// Whatever the pattern: a path that matches starts with the literal prefix
// (as a whole piece); for patterns without bracket classes, compiling and
// matching agree with a plain dynamic-programming reading of the syntax
// ("?" one character, "*" any run, "/" included, "**" as a whole piece any
// number of folders, none included; more than two "*" in a row, or "**"
// that is not a whole piece, refused).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.hpp"
#include "cadrel-kit/tools/glob_tool.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::glob_target {
namespace {

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = tarsk::base::unicode::decode_utf8(text, at);
    out.push_back(decoded.code_point);
    at += decoded.length;
  }
  return out;
}

// A piece of the reference reading.
struct Piece {
  enum class Kind { Char, One, Run, Folders } kind;
  char32_t c = 0;
};

// The pieces of a pattern without bracket classes, or none when it is
// refused.
std::optional<std::vector<Piece>> reference_pieces(const std::vector<char32_t>& chars) {
  std::vector<Piece> out;
  for (std::size_t i = 0; i < chars.size();) {
    if (chars[i] == '?') {
      out.push_back({Piece::Kind::One});
      ++i;
      continue;
    }
    if (chars[i] != '*') {
      out.push_back({Piece::Kind::Char, chars[i]});
      ++i;
      continue;
    }
    std::size_t run = 0;
    while (i + run < chars.size() && chars[i + run] == '*') ++run;
    if (run > 2) return std::nullopt;
    if (run == 2) {
      const bool starts_piece = i == 0 || chars[i - 1] == '/';
      const bool ends_piece = i + 2 == chars.size() || chars[i + 2] == '/';
      if (!starts_piece || !ends_piece) return std::nullopt;
      if (i + 2 < chars.size()) {
        out.push_back({Piece::Kind::Folders});  // "**/": folders with their "/"
        i += 3;
        continue;
      }
    }
    out.push_back({Piece::Kind::Run});
    i += run;
  }
  return out;
}

bool reference_matches(const std::vector<Piece>& pieces, const std::vector<char32_t>& text) {
  // at[j]: the pieces so far match the first j characters.
  std::vector<bool> at(text.size() + 1, false);
  at[0] = true;
  for (const Piece& piece : pieces) {
    std::vector<bool> next(text.size() + 1, false);
    bool reached = false;  // some earlier position matched
    for (std::size_t j = 0; j <= text.size(); ++j) {
      switch (piece.kind) {
        case Piece::Kind::Char:
          next[j] = j > 0 && at[j - 1] && text[j - 1] == piece.c;
          break;
        case Piece::Kind::One:
          next[j] = j > 0 && at[j - 1];
          break;
        case Piece::Kind::Run:
          reached = reached || at[j];
          next[j] = reached;
          break;
        case Piece::Kind::Folders:
          next[j] = at[j] || (reached && text[j - 1] == '/');
          reached = reached || at[j];
          break;
      }
    }
    at = std::move(next);
  }
  return at[text.size()];
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(glob)(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = tarsk::fuzz::as_text(data, size);
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t cut = rest.find('\0');
    parts.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  const auto utf8 = [](std::string_view text) {
    return tarsk::base::unicode::validate_utf8(text).has_value();
  };
  const std::string_view pattern = parts.front();
  if (!utf8(pattern)) return 0;
  std::vector<std::string_view> paths(parts.begin() + 1, parts.end());
  for (std::string_view fixed : {"", "a", "a/b", "src/x/y.rs", "x.md"}) paths.push_back(fixed);

  auto compiled = cadrel::GlobPattern::compile(pattern);
  const std::string prefix = cadrel::literal_glob_prefix(pattern);
  const auto chars = code_points(pattern);
  std::optional<std::vector<Piece>> reference;
  const bool has_class = pattern.find('[') != std::string_view::npos;
  if (!has_class) {
    reference = reference_pieces(chars);
    FUZZ_CHECK(compiled.has_value() == reference.has_value());
  }
  if (!compiled) return 0;
  for (std::string_view path : paths) {
    if (!utf8(path)) continue;
    const bool matched = compiled->matches(path);
    if (reference) FUZZ_CHECK(matched == reference_matches(*reference, code_points(path)));
    if (matched && !prefix.empty()) FUZZ_CHECK(path == prefix || path.starts_with(prefix + "/"));
  }
  return 0;
}

}  // namespace tarsk::fuzz::glob_target
