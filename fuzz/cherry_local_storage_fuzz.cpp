// The search of a Cherry Studio full backup's local-storage bytes for the
// persisted state (`find_cherry_persisted_state`).
//
// The input is cut at each "FILE" into the files searched, in order.
// Whatever the input:
//   - none, or an object with an "assistants" member;
//   - the same answer as a plain reading of the steps that decodes every
//     window on its own, searches it from its start for each key and also
//     tries the shorter prefixes of a window whose first value does not
//     read (the search proper decodes each alignment once, finds each
//     pattern once per file, remembers reads across windows and tries no
//     prefixes);
//   - the same answer with one byte put before every file.

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/parse_located.hpp"
#include "base/json/value.hpp"
#include "base/unicode.hpp"
#include "core/repo/import/cherry_local_storage.hpp"
#include "core/repo/import/import_rules.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::cherry_local_storage_target {
namespace {

using namespace tarsk;
using Json = nlohmann::ordered_json;

// The order matters: scrape adds members in this order to an ordered object, and the entry point
// compares compact texts, in which member order shows.
constexpr std::array<const char*, 10> kKeys = {"assistants", "llm",     "settings",  "mcp",
                                               "websearch",  "backup",  "paintings", "codeTools",
                                               "nutstore",   "_persist"};

// Puts a zero byte after each character, giving "ab" as 61 00 62 00. This is right for ASCII only,
// which is what the patterns here use.
std::string utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// Reads low byte first from p, at most 4,000,000 bytes, and drops an odd last byte. The start may
// be at an odd offset, since nothing in the files fixes the alignment.
std::string decode_window(std::string_view bytes, std::size_t p) {
  const std::size_t n = std::min<std::size_t>(bytes.size() - p, 4'000'000) & ~std::size_t{1};
  std::string out;
  for (std::size_t i = 0; i < n; i += 2) {
    const auto at = [&](std::size_t j) {
      // The casts to unsigned char keep bytes from 0x80 up from being sign-extended into the upper
      // half of the unit.
      return static_cast<char32_t>(static_cast<unsigned char>(bytes[p + j]) |
                                   (static_cast<unsigned char>(bytes[p + j + 1]) << 8));
    };
    char32_t u = at(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 2 < n && at(i + 2) >= 0xDC00 && at(i + 2) <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The second unit is consumed as
      // well. Half a pair, also one cut off by the end of the window, becomes U+FFFD.
      u = 0x10000 + ((u - 0xD800) << 10) + (at(i + 2) - 0xDC00);
      i += 2;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = 0xFFFD;
    }
    base::unicode::append_utf8(out, u);
  }
  return out;
}

bool candidate(const std::optional<Json>& v) {
  return v && v->is_object() && v->contains("assistants");
}

// Tries the first value, then ever shorter prefixes, 1024 bytes less each time. A text of 3000
// bytes is tried at 3000, 1976 and 952, then given up, as prefixes of 64 bytes or less are not
// tried.
std::optional<Json> with_trimming(const std::string& text) {
  if (auto v = base::json::parse_first_value(text)) return v;
  if (text.size() <= 64) return std::nullopt;
  std::size_t length = text.size();
  for (;;) {
    // Moves the cut back while the first byte left out is a UTF-8 continuation byte, so that no
    // prefix ends inside a character.
    while (length > 0 && length < text.size() &&
           (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
      --length;
    }
    if (auto v = base::json::parse_lenient(std::string_view(text).substr(0, length))) return *v;
    length = length > 1024 ? length - 1024 : 0;
    if (length <= 64) return std::nullopt;
  }
}

// Builds a state from single members found anywhere in the text, for windows that do not read as
// one object. The raw text goes first and its finds are kept; the cleaned text only fills keys
// still missing. Without "assistants" the other finds count for nothing.
std::optional<Json> scrape(const std::string& text) {
  std::vector<std::string> texts = {text};
  const std::string cleaned = core::replace_control_chars(text);
  if (cleaned != text) texts.push_back(cleaned);
  Json result = Json::object();
  for (const std::string& t : texts) {
    for (const char* key : kKeys) {
      if (result.contains(key)) continue;
      for (const std::string& pattern :
           {std::string("\"") + key + "\":", std::string("\"") + key + "\" :"}) {
        bool found = false;
        // A match whose value does not read is passed over for the next one, so the first readable
        // value wins, not the first match.
        for (std::size_t at = t.find(pattern); at != std::string::npos;
             at = t.find(pattern, at + 1)) {
          std::size_t start = at + pattern.size();
          while (start < t.size()) {
            const auto d = base::unicode::decode_utf8(t, start);
            if (!base::unicode::is_white_space(d.code_point)) break;
            start += d.length;
          }
          const std::string value = t.substr(start);
          // Only white space is left after this match, so no later match can follow.
          if (value.empty()) break;
          auto v = base::json::parse_first_value(core::replace_control_chars(value));
          if (!v) v = base::json::parse_first_value(value);
          if (v) {
            result[key] = std::move(*v);
            found = true;
            break;
          }
        }
        if (found) break;
      }
    }
  }
  if (!result.contains("assistants")) return std::nullopt;
  return result;
}

// From strictest to loosest: the window as one value, the same with control characters replaced,
// then member by member. A value that reads but has no "assistants" does not end the search; the
// next step is tried.
std::optional<Json> state_at(std::string_view bytes, std::size_t p) {
  if (bytes.size() - p < 2) return std::nullopt;
  const std::string text = decode_window(bytes, p);
  if (auto v = with_trimming(text); candidate(v)) return v;
  const std::string cleaned = core::replace_control_chars(text);
  if (cleaned != text) {
    if (auto v = with_trimming(cleaned); candidate(v)) return v;
  }
  if (auto v = scrape(text)) return v;
  if (cleaned != text) return scrape(cleaned);
  return std::nullopt;
}

// Finds matches at even and odd offsets alike. Stepping by 2 loses none, since the patterns
// alternate a nonzero and a zero byte and so cannot match again one byte on.
std::vector<std::size_t> offsets(std::string_view bytes, std::string_view pattern) {
  std::vector<std::size_t> at;
  for (std::size_t p = bytes.find(pattern); p != std::string_view::npos;
       p = bytes.find(pattern, p + 2)) {
    at.push_back(p);
  }
  return at;
}

std::optional<Json> reference(const std::vector<std::string>& files) {
  std::optional<Json> best;
  std::size_t best_score = 0;
  const auto offer = [&](std::optional<Json> c) {
    if (!c) return;
    const Json& a = (*c)["assistants"];
    // An assistants value of [] scores 1 + 2 = 3, or 10,003 beside an "llm" member, and so beats a
    // 9,000-byte string without one. On a tie the earlier offer stays, which makes the order of
    // the offers below part of the answer.
    std::size_t score = 1 + (a.is_string() ? a.get_ref<const std::string&>().size()
                                           : base::json::compact(a).size());
    if (c->contains("llm")) score += 10'000;
    if (!best || score > best_score) best = std::move(c), best_score = score;
  };
  for (const std::string& bytes : files) {
    for (std::size_t p : offsets(bytes, utf16(R"({"assistants")"))) offer(state_at(bytes, p));
    // The length is given because the pattern holds a zero byte, at which a plain literal would
    // end.
    const auto braces = offsets(bytes, std::string_view("{\0", 2));
    for (std::size_t k : offsets(bytes, utf16(R"("assistants")"))) {
      int tried = 0;
      // Walks back from the key to the nearest braces first, at most 8 of them and none more than
      // 400 bytes (200 UTF-16 units) away. The first brace that gives a state ends the walk.
      for (auto it = braces.rbegin(); it != braces.rend() && tried < 8; ++it) {
        if (*it >= k) continue;
        if (*it + 400 < k) break;
        ++tried;
        if (auto state = state_at(bytes, *it)) {
          offer(std::move(state));
          break;
        }
      }
      // Offered even when a brace gave a state, so the score decides between them.
      offer(scrape(decode_window(bytes, k)));
    }
  }
  return best;
}

// A found state is an object and its text starts with a brace, so it cannot be mistaken for
// "none".
std::string shown(const std::optional<base::json::JsonBox>& value) {
  return value ? base::json::compact(**value) : "none";
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(cherry_local_storage)(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  std::vector<std::string> files;
  // "aFILEb" gives "a" and "b". An input without the mark is one file, and an empty input is one
  // empty file.
  for (std::size_t from = 0;;) {
    const std::size_t cut = input.find("FILE", from);
    files.emplace_back(
        input.substr(from, cut == std::string_view::npos ? input.size() - from : cut - from));
    if (cut == std::string_view::npos) break;
    from = cut + 4;
  }
  const auto found = core::find_cherry_persisted_state(files);
  if (found) FUZZ_CHECK((*found)->is_object() && (*found)->contains("assistants"));
  const auto expected = reference(files);
  const std::string expected_text = expected ? base::json::compact(*expected) : "none";
  // Both texts are printed before the check below fails, as the check itself is given only the
  // comparison.
  if (shown(found) != expected_text) {
    std::fprintf(stderr, "found %s, the plain reading %s\n", shown(found).c_str(),
                 expected_text.c_str());
  }
  FUZZ_CHECK(shown(found) == expected_text);
  // The extra byte turns every even offset into an odd one and the reverse, so an answer that
  // depended on alignment would change. It alters the files in place and so has to come after the
  // reference reading.
  for (std::string& file : files) file.insert(0, 1, '\x01');
  FUZZ_CHECK(shown(core::find_cherry_persisted_state(files)) == shown(found));
  return 0;
}

}  // namespace tarsk::fuzz::cherry_local_storage_target
