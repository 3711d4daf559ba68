#include "core/builtin_tools/html_text.hpp"

#include <unicode/uchar.h>

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>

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

// The end of an opening tag "<name" (one of `names`, ASCII case ignored,
// the name whole: followed by ">", or by white space or "/" and then
// anything up to the next ">"), or npos. `no_close` is set when the name
// matched but no ">" follows: then no later tag can end either.
std::size_t opening_end(std::string_view text, std::size_t pos,
                        std::initializer_list<std::string_view> names, NextClose& next_close,
                        bool& no_close) {
  for (std::string_view name : names) {
    if (!starts_with_ci(text, pos + 1, name)) continue;
    const std::size_t after = pos + 1 + name.size();
    if (after >= text.size()) continue;
    if (text[after] == '>') return after + 1;
    if (text[after] != '/' && !white_space_at(text, after)) continue;
    const std::size_t close = next_close.from(after + 1);
    if (close == std::string_view::npos) no_close = true;
    return close == std::string_view::npos ? close : close + 1;
  }
  return std::string_view::npos;
}

// The first of `closings` (ASCII case ignored) at or after `from`: its
// start and end, or npos.
std::pair<std::size_t, std::size_t> first_closing(
    std::string_view text, std::size_t from, std::initializer_list<std::string_view> closings) {
  for (std::size_t pos = text.find("</", from); pos != std::string_view::npos;
       pos = text.find("</", pos + 1))
    for (std::string_view closing : closings)
      if (starts_with_ci(text, pos, closing)) return {pos, pos + closing.size()};
  return {std::string_view::npos, std::string_view::npos};
}

// Every element from an opening tag of `names` to the first of `closings`
// after it, left to right and without overlap, replaced by `render` of the
// text between the two tags. Once an opening has no ">" or no closing
// follows, no later element can be complete, so the scan ends.
template <typename Render>
std::string replace_elements(std::string_view text, std::initializer_list<std::string_view> names,
                             std::initializer_list<std::string_view> closings, Render render) {
  std::string out;
  out.reserve(text.size());
  NextClose next_close(text);
  std::size_t pos = 0;
  for (std::size_t open = text.find('<'); open != std::string_view::npos;
       open = text.find('<', open + 1)) {
    if (open < pos) continue;
    bool no_close = false;
    const std::size_t inner = opening_end(text, open, names, next_close, no_close);
    if (no_close) break;
    if (inner == std::string_view::npos) continue;
    const auto [close, end] = first_closing(text, inner, closings);
    if (close == std::string_view::npos) break;
    out.append(text, pos, open - pos);
    out += render(text.substr(inner, close - inner));
    pos = end;
    open = end - 1;
  }
  out.append(text, pos);
  return out;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

std::size_t skip_white_space(std::string_view text, std::size_t pos, std::size_t end) {
  while (pos < end && white_space_at(text, pos)) pos += unicode::decode_utf8(text, pos).length;
  return pos;
}

// Inside an opening tag [from, end): the value of the last `name`
// attribute written as name = "value" (white space around "=" allowed,
// either quote on each side, the value neither empty nor holding a quote),
// or nothing.
std::optional<std::string_view> last_quoted_attribute(std::string_view text, std::size_t from,
                                                      std::size_t end, std::string_view name) {
  std::optional<std::string_view> found;
  for (std::size_t at = find_ci(text.substr(0, end), from, name); at != std::string_view::npos;
       at = find_ci(text.substr(0, end), at + 1, name)) {
    std::size_t pos = skip_white_space(text, at + name.size(), end);
    if (pos >= end || text[pos] != '=') continue;
    pos = skip_white_space(text, pos + 1, end);
    if (pos >= end || !is_quote(text[pos])) continue;
    const std::size_t value = ++pos;
    while (pos < end && !is_quote(text[pos])) ++pos;
    if (pos >= end || pos == value) continue;
    found = text.substr(value, pos - value);
  }
  return found;
}

// Every "<name" and one white-space character opening a tag whose
// attribute `attribute` has a quoted value, replaced by `render(value,
// tag end)`, which returns the replacement and where the replaced text
// ends (npos: no match here, nor anywhere later). The value never runs past
// the tag's ">".
template <typename Render>
std::string replace_with_attribute(std::string_view text, std::string_view name,
                                   std::string_view attribute, Render render) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t open = text.find('<'); open != std::string_view::npos;
       open = text.find('<', open + 1)) {
    if (open < pos || !starts_with_ci(text, open + 1, name)) continue;
    const std::size_t after = open + 1 + name.size();
    if (after >= text.size() || !white_space_at(text, after)) continue;
    const std::size_t attributes = after + unicode::decode_utf8(text, after).length;
    const std::size_t close = text.find('>', attributes);
    if (close == std::string_view::npos) break;
    const auto value = last_quoted_attribute(text, attributes, close, attribute);
    if (!value) {
      open = close;  // a later opening inside this tag ends at the same ">"
      continue;
    }
    const auto [replacement, end] = render(*value, close + 1);
    if (end == std::string_view::npos) break;
    out.append(text, pos, open - pos);
    out += replacement;
    pos = end;
    open = end - 1;
  }
  out.append(text, pos);
  return out;
}

std::string trimmed(std::string_view text) { return std::string(unicode::trim_white_space(text)); }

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

std::string html_to_markdown(std::string_view html) {
  std::string text(html);
  for (std::string_view name : {"script", "style", "noscript", "nav", "footer"})
    text = remove_tag_blocks(text, name);
  for (char level = '1'; level <= '6'; ++level) {
    const std::string name = std::string("h") + level;
    const std::string closing = "</" + name + ">";
    text = replace_elements(text, {name}, {closing}, [&](std::string_view inner) {
      return "\n\n" + std::string(static_cast<std::size_t>(level - '0'), '#') + " " +
             trimmed(strip_html_tags(inner)) + "\n\n";
    });
  }
  text = replace_with_attribute(text, "a", "href", [&](std::string_view href, std::size_t inner) {
    const auto [close, end] = first_closing(text, inner, {"</a>"});
    if (close == std::string_view::npos) return std::pair{std::string(), close};
    return std::pair{
        "[" + trimmed(strip_html_tags(std::string_view(text).substr(inner, close - inner))) + "](" +
            std::string(href) + ")",
        end};
  });
  text = replace_with_attribute(text, "img", "src", [](std::string_view src, std::size_t end) {
    return std::pair{"![image](" + std::string(src) + ")", end};
  });
  text = replace_elements(text, {"b", "strong"}, {"</b>", "</strong>"},
                          [](std::string_view inner) { return "**" + trimmed(inner) + "**"; });
  text = replace_elements(text, {"i", "em"}, {"</i>", "</em>"},
                          [](std::string_view inner) { return "*" + trimmed(inner) + "*"; });
  text = replace_elements(text, {"code"}, {"</code>"},
                          [](std::string_view inner) { return "`" + std::string(inner) + "`"; });
  text = replace_elements(text, {"pre"}, {"</pre>"}, [](std::string_view inner) {
    return "\n```\n" + trimmed(strip_html_tags(inner)) + "\n```\n";
  });
  {
    NextClose next_close(text);
    text = replace_tags(text, "\n- ", [&](std::string_view t, std::size_t pos) {
      return named_tag_end(t, pos, {"li"}, /*closing=*/false, next_close);
    });
  }
  {
    NextClose next_close(text);
    text = replace_tags(text, "\n", [&](std::string_view t, std::size_t pos) {
      return named_tag_end(t, pos,
                           {"p", "div", "section", "article", "main", "aside", "blockquote",
                            "table", "tr", "ul", "ol", "dl"},
                           /*closing=*/true, next_close);
    });
  }
  text = replace_tags(
      text, "\n", [](std::string_view t, std::size_t pos) { return empty_tag_end(t, pos, "br"); });
  text = replace_tags(text, "\n---\n", [](std::string_view t, std::size_t pos) {
    return empty_tag_end(t, pos, "hr");
  });
  return normalize_whitespace(decode_html_entities(strip_html_tags(text)));
}

}  // namespace tarsk::core::builtin_tools
