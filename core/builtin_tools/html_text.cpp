#include "core/builtin_tools/html_text.hpp"

#include <unicode/uchar.h>

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "base/unicode.hpp"

namespace tarsk::core::builtin_tools {
namespace {

namespace unicode = base::unicode;

bool starts_with_ci(std::string_view text, std::size_t pos, std::string_view needle) {
  if (text.size() - pos < needle.size()) return false;
  for (std::size_t i = 0; i < needle.size(); ++i)
    if (unicode::ascii_lower(text[pos + i]) != unicode::ascii_lower(needle[i])) return false;
  return true;
}

std::size_t find_ci(std::string_view text, std::size_t from, std::string_view needle) {
  for (std::size_t pos = from; pos + needle.size() <= text.size(); ++pos)
    if (starts_with_ci(text, pos, needle)) return pos;
  return std::string_view::npos;
}

// "<name" at `pos`, followed by white space, "/" or ">".
bool opens_tag(std::string_view text, std::size_t pos, std::string_view name) {
  if (text[pos] != '<' || !starts_with_ci(text, pos + 1, name)) return false;
  const std::size_t next = pos + 1 + name.size();
  if (next >= text.size()) return false;
  if (text[next] == '/' || text[next] == '>') return true;
  return unicode::is_white_space(unicode::decode_utf8(text, next).code_point);
}

std::size_t find_opening(std::string_view text, std::size_t from, std::string_view name) {
  for (std::size_t pos = text.find('<', from); pos != std::string_view::npos;
       pos = text.find('<', pos + 1))
    if (opens_tag(text, pos, name)) return pos;
  return std::string_view::npos;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos;
       pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out += to;
  }
  out.append(text, pos);
  text = std::move(out);
}

void append_scalar(std::string& out, std::optional<std::uint32_t> value) {
  if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) return;
  unicode::append_utf8(out, static_cast<char32_t>(*value));
}

std::optional<std::uint32_t> parse_u32(std::string_view digits, unsigned base) {
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && unicode::ascii_lower(c) >= 'a' && unicode::ascii_lower(c) <= 'f')
      digit = static_cast<unsigned>(unicode::ascii_lower(c) - 'a' + 10);
    else
      return std::nullopt;
    value = value * base + digit;
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// "&#" digits ";": the digits any decimal digit (Nd) of Unicode, so other
// scripts' digits are matched and then, not being 0 to 9, dropped.
std::string decode_decimal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find("&#", pos)) != std::string_view::npos;) {
    std::size_t end = hit + 2;
    while (end < text.size()) {
      auto decoded = unicode::decode_utf8(text, end);
      if (!decoded.valid() ||
          u_charType(static_cast<UChar32>(decoded.code_point)) != U_DECIMAL_DIGIT_NUMBER)
        break;
      end += decoded.length;
    }
    if (end == hit + 2 || end >= text.size() || text[end] != ';') {
      out.append(text, pos, hit + 1 - pos);
      pos = hit + 1;
      continue;
    }
    out.append(text, pos, hit - pos);
    append_scalar(out, parse_u32(text.substr(hit + 2, end - hit - 2), 10));
    pos = end + 1;
  }
  out.append(text, pos);
  return out;
}

// "&#x" or "&#X", ASCII hexadecimal digits, ";".
std::string decode_hexadecimal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find("&#", pos)) != std::string_view::npos;) {
    std::size_t end = hit + 3;
    const bool x = end <= text.size() && (text[hit + 2] == 'x' || text[hit + 2] == 'X');
    while (x && end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (!x || end == hit + 3 || end >= text.size() || text[end] != ';') {
      out.append(text, pos, hit + 1 - pos);
      pos = hit + 1;
      continue;
    }
    out.append(text, pos, hit - pos);
    append_scalar(out, parse_u32(text.substr(hit + 3, end - hit - 3), 16));
    pos = end + 1;
  }
  out.append(text, pos);
  return out;
}

bool white_space_at(std::string_view text, std::size_t pos) {
  auto decoded = unicode::decode_utf8(text, pos);
  return decoded.valid() && unicode::is_white_space(decoded.code_point);
}

// The first ">" at or after a position, for positions that only grow: one
// pass over the text in all.
class NextClose {
 public:
  explicit NextClose(std::string_view text) : text_(text) {}
  std::size_t from(std::size_t pos) {
    if (found_ == std::string_view::npos) return found_;
    if (found_ < pos || !scanned_) {
      found_ = text_.find('>', pos);
      scanned_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  std::size_t found_ = 0;
  bool scanned_ = false;
};

// "<", "/" when `closing` allows it, one of `names` (ASCII case ignored,
// tried in order) and then ">" at once, or white space or "/" and everything
// up to the next ">": the end of the tag, or npos.
std::size_t named_tag_end(std::string_view text, std::size_t pos,
                          std::initializer_list<std::string_view> names, bool closing,
                          NextClose& next_close) {
  std::size_t start = pos + 1;
  if (closing && start < text.size() && text[start] == '/') ++start;
  for (std::string_view name : names) {
    if (!starts_with_ci(text, start, name)) continue;
    const std::size_t after = start + name.size();
    if (after >= text.size()) continue;
    if (text[after] == '>') return after + 1;
    if (text[after] != '/' && !white_space_at(text, after)) continue;
    const std::size_t close = next_close.from(after + 1);
    if (close != std::string_view::npos) return close + 1;
  }
  return std::string_view::npos;
}

// "<" and the name, white space, an optional "/" and ">" (br, hr).
std::size_t empty_tag_end(std::string_view text, std::size_t pos, std::string_view name) {
  if (!starts_with_ci(text, pos + 1, name)) return std::string_view::npos;
  std::size_t at = pos + 1 + name.size();
  while (at < text.size() && white_space_at(text, at)) at += unicode::decode_utf8(text, at).length;
  if (at < text.size() && text[at] == '/') ++at;
  if (at < text.size() && text[at] == '>') return at + 1;
  return std::string_view::npos;
}

// Every tag that `tag_end` accepts at a "<", left to right and without
// overlap, replaced by `replacement`.
template <typename TagEnd>
std::string replace_tags(std::string_view text, std::string_view replacement, TagEnd tag_end) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t open = text.find('<'); open != std::string_view::npos;
       open = text.find('<', open + 1)) {
    if (open < pos) continue;
    const std::size_t end = tag_end(text, open);
    if (end == std::string_view::npos) continue;
    out.append(text, pos, open - pos);
    out += replacement;
    pos = end;
    open = end - 1;
  }
  out.append(text, pos);
  return out;
}

}  // namespace

std::string remove_tag_blocks(std::string_view text, std::string_view name) {
  const std::string closing = "</" + std::string(name) + ">";
  const std::size_t reach = 1 + name.size() + 4;  // "<name" and one character, at most
  // The kept text so far, and where the rest of the input starts. Only the
  // last few kept characters can join with the rest into a new opening tag,
  // so each search starts that far back instead of at the beginning.
  std::string out;
  out.reserve(text.size());
  std::size_t rest = 0;
  for (;;) {
    const std::size_t back = std::min(out.size(), reach);
    std::string joint = out.substr(out.size() - back);
    joint.append(text.substr(rest, reach));
    std::size_t open = find_opening(joint, 0, name);
    std::size_t open_in_text;  // the opening's end, in `text`
    std::size_t keep_out;      // kept characters of `out`
    std::size_t keep_until;    // kept input before the block, in `text`
    if (open != std::string::npos && open < back) {
      keep_out = out.size() - back + open;
      keep_until = rest;
      open_in_text = rest + (open + 1 + name.size() - back);
    } else {
      open = find_opening(text, rest, name);
      if (open == std::string_view::npos) break;
      keep_out = out.size();
      keep_until = open;
      open_in_text = open + 1 + name.size();
    }
    const std::size_t close = find_ci(text, open_in_text, closing);
    if (close == std::string_view::npos) break;
    out.resize(keep_out);
    out.append(text, rest, keep_until - rest);
    rest = close + closing.size();
  }
  out.append(text, rest);
  return out;
}

std::string strip_html_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t open; (open = text.find('<', pos)) != std::string_view::npos;) {
    const std::size_t close = text.find('>', open + 1);
    if (close == std::string_view::npos) break;  // no tag can end any more
    if (close == open + 1) {                     // "<>" holds no character
      out.append(text, pos, close + 1 - pos);
      pos = close + 1;
      continue;
    }
    out.append(text, pos, open - pos);
    pos = close + 1;
  }
  out.append(text, pos);
  return out;
}

std::string decode_html_entities(std::string_view input) {
  static constexpr std::string_view kNamed[][2] = {
      {"&amp;", "&"},        {"&lt;", "<"},         {"&gt;", ">"},          {"&quot;", "\""},
      {"&#39;", "'"},        {"&apos;", "'"},       {"&nbsp;", " "},        {"&#x27;", "'"},
      {"&#x2F;", "/"},       {"&mdash;", "\u2014"}, {"&ndash;", "\u2013"},  {"&laquo;", "\u00AB"},
      {"&raquo;", "\u00BB"}, {"&bull;", "\u2022"},  {"&hellip;", "\u2026"}, {"&copy;", "\u00A9"},
      {"&reg;", "\u00AE"},   {"&trade;", "\u2122"},
  };
  std::string text(input);
  for (const auto& [from, to] : kNamed) replace_all(text, from, to);
  return decode_hexadecimal(decode_decimal(text));
}

std::string normalize_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int newlines = 0;
  bool spaced = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = unicode::decode_utf8(text, pos);
    const char32_t c = decoded.code_point;
    if (decoded.valid() && c == U'\r') {
      // dropped
    } else if (decoded.valid() && c == U'\n') {
      ++newlines;
      spaced = true;
      if (newlines <= 2) out.push_back('\n');
    } else if (decoded.valid() && unicode::is_white_space(c)) {
      newlines = 0;
      if (!spaced) out.push_back(' ');
      spaced = true;
    } else {
      out.append(text, pos, decoded.length);
      newlines = 0;
      spaced = false;
    }
    pos += decoded.length;
  }
  return std::string(unicode::trim_white_space(out));
}

std::string html_to_text(std::string_view html) {
  std::string text(html);
  for (std::string_view name : {"script", "style", "noscript", "nav", "footer", "header"})
    text = remove_tag_blocks(text, name);
  {
    NextClose next_close(text);
    text = replace_tags(text, "\n", [&](std::string_view t, std::size_t pos) {
      return named_tag_end(t, pos,
                           {"p", "div", "section", "article", "main", "aside", "blockquote", "pre",
                            "table", "tr", "ul", "ol", "dl", "dt", "dd", "figcaption", "figure"},
                           /*closing=*/true, next_close);
    });
  }
  text = replace_tags(
      text, "\n", [](std::string_view t, std::size_t pos) { return empty_tag_end(t, pos, "br"); });
  text = replace_tags(text, "\n---\n", [](std::string_view t, std::size_t pos) {
    return empty_tag_end(t, pos, "hr");
  });
  {
    NextClose next_close(text);
    text = replace_tags(text, "\n\u2022 ", [&](std::string_view t, std::size_t pos) {
      return named_tag_end(t, pos, {"li"}, /*closing=*/false, next_close);
    });
  }
  return normalize_whitespace(decode_html_entities(strip_html_tags(text)));
}

}  // namespace tarsk::core::builtin_tools
