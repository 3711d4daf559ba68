#include "core/repo/import/cherry_local_storage.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "base/json/parse.hpp"
#include "base/json/parse_located.hpp"
#include "base/unicode.hpp"

namespace tarsk::core {

namespace {

namespace json = base::json;
using json::Json;

constexpr std::size_t kWindowBytes = 4'000'000;
constexpr std::size_t kLookBackBytes = 400;
constexpr std::size_t kStartsPerKey = 8;
constexpr std::size_t kLlmBonus = 10'000;

// The top-level slices scraped from a state that does not read whole, in
// this order; "nutstore" is the cloud-drive sync slice.
constexpr std::array<std::string_view, 10> kScrapedKeys = {
    "assistants", "llm",       "settings",  "mcp",      "websearch",
    "backup",     "paintings", "codeTools", "nutstore", "_persist"};

std::string utf16le(std::string_view ascii) {
  std::string out;
  for (const char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

const std::string& object_start_pattern() {
  static const std::string pattern = utf16le(R"({"assistants")");
  return pattern;
}
const std::string& key_pattern() {
  static const std::string pattern = utf16le(R"("assistants")");
  return pattern;
}

// Every offset at which `pattern` begins. None of the three patterns can
// begin again one byte after it begins, so every occurrence is found.
std::vector<std::size_t> find_all(std::string_view bytes, std::string_view pattern) {
  std::vector<std::size_t> at;
  for (std::size_t p = bytes.find(pattern); p != std::string_view::npos;
       p = bytes.find(pattern, p + 2)) {
    at.push_back(p);
  }
  return at;
}

bool is_replaced_control(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
}

// Where one scraped key's two patterns begin in a text: "K": and "K" :.
struct KeyPositions {
  std::array<std::vector<std::size_t>, 2> at;
};

// The UTF-8 text of one byte alignment of a file, decoded once. A window
// is a range of it; its cleaned form (control characters replaced) is the
// same range of `cleaned`, since each replaced character is one byte.
struct AlignedText {
  std::string text;
  std::string cleaned;
  std::vector<std::size_t> controls;  // offsets of the replaced characters
  // Unit index to UTF-8 offset, for the units windows begin and end at. A
  // low surrogate that completes a pair maps to the pair's start, so a
  // window ending inside a pair leaves the character out; a window decoded
  // on its own would end in U+FFFD there, which no JSON read can tell from
  // the end of the text.
  std::vector<std::pair<std::size_t, std::size_t>> offsets;
  std::array<KeyPositions, kScrapedKeys.size()> in_text, in_cleaned;

  std::size_t offset_of(std::size_t unit) const {
    const auto it =
        std::lower_bound(offsets.begin(), offsets.end(), std::pair{unit, std::size_t{0}});
    return it->second;
  }
  bool has_controls(std::size_t begin, std::size_t end) const {
    const auto it = std::lower_bound(controls.begin(), controls.end(), begin);
    return it != controls.end() && *it < end;
  }
};

void find_key_positions(const std::string& text,
                        std::array<KeyPositions, kScrapedKeys.size()>& out) {
  for (std::size_t q = text.find('"'); q != std::string::npos; q = text.find('"', q + 1)) {
    const std::string_view rest = std::string_view(text).substr(q + 1);
    for (std::size_t k = 0; k < kScrapedKeys.size(); ++k) {
      const std::string_view key = kScrapedKeys[k];
      if (!rest.starts_with(key) || rest.size() <= key.size() || rest[key.size()] != '"') continue;
      const std::string_view after = rest.substr(key.size() + 1);
      if (after.starts_with(":")) out[k].at[0].push_back(q);
      if (after.starts_with(" :")) out[k].at[1].push_back(q);
    }
  }
}

AlignedText decode_alignment(std::string_view bytes, std::size_t alignment,
                             std::vector<std::size_t> units) {
  std::sort(units.begin(), units.end());
  units.erase(std::unique(units.begin(), units.end()), units.end());
  AlignedText out;
  const std::size_t count = bytes.size() > alignment ? (bytes.size() - alignment) / 2 : 0;
  out.text.reserve(count);
  const auto unit_at = [&](std::size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + alignment + 2 * i;
    return static_cast<char16_t>(p[0] | (p[1] << 8));
  };
  auto next_needed = units.begin();
  const auto note = [&](std::size_t unit, std::size_t offset) {
    while (next_needed != units.end() && *next_needed == unit) {
      out.offsets.emplace_back(unit, offset);
      ++next_needed;
    }
  };
  for (std::size_t i = 0; i < count; ++i) {
    note(i, out.text.size());
    const char16_t u = unit_at(i);
    char32_t c = u;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
      const char16_t low = unit_at(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
        const std::size_t start = out.text.size();
        base::unicode::append_utf8(out.text, c);
        ++i;
        note(i, start);
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) c = 0xFFFD;
    if (c < 0x80) {
      out.text.push_back(static_cast<char>(c));
    } else {
      base::unicode::append_utf8(out.text, c);
    }
  }
  note(count, out.text.size());
  out.cleaned = out.text;
  for (std::size_t i = 0; i < out.cleaned.size(); ++i) {
    if (is_replaced_control(static_cast<unsigned char>(out.cleaned[i]))) {
      out.cleaned[i] = ' ';
      out.controls.push_back(i);
    }
  }
  find_key_positions(out.text, out.in_text);
  if (out.controls.empty()) {
    out.in_cleaned = out.in_text;
  } else {
    find_key_positions(out.cleaned, out.in_cleaned);
  }
  return out;
}

// A value read at an offset of a text; shared by every window that reads
// it, never copied.
struct ReadValue {
  Json value;
  // The score part of a value that is an "assistants" member: its length
  // as a string, or the length of its compact text; worked out once.
  mutable std::optional<std::size_t> length;
  // The same for its own "assistants" member, when it is a whole state.
  mutable std::optional<std::size_t> assistants_length;

  std::size_t member_length() const {
    if (!length) {
      length = value.is_string() ? value.get_ref<const std::string&>().size()
                                 : json::compact(value).size();
    }
    return *length;
  }
};
using ReadPtr = std::shared_ptr<const ReadValue>;

bool is_state_candidate(const ReadPtr& read) {
  return read && read->value.is_object() && read->value.contains("assistants");
}

// The first value read at an offset of one of the two texts, remembered
// across windows: a read that stopped before the end of the text it was
// given answers the same for every window reaching past where it stopped.
class FirstValueReads {
 public:
  explicit FirstValueReads(const std::string& text) : text_(text) {}
  const std::string& text() const { return text_; }

  // The first value of text_[begin, end); `examined`, when given, receives
  // how many bytes the read looked at.
  ReadPtr read(std::size_t begin, std::size_t end, std::size_t* examined = nullptr) {
    const std::size_t size = end - begin;
    if (const auto known = known_.find(begin);
        known != known_.end() && known->second.examined < size) {
      if (examined != nullptr) *examined = known->second.examined;
      return known->second.value;
    }
    std::size_t looked_at = 0;
    std::optional<Json> value =
        json::parse_first_value(std::string_view(text_.data() + begin, size), &looked_at);
    ReadPtr read;
    if (value) read = std::make_shared<const ReadValue>(ReadValue{std::move(*value), {}, {}});
    if (looked_at < size) known_[begin] = {looked_at, read};
    if (examined != nullptr) *examined = looked_at;
    return read;
  }

 private:
  struct Known {
    std::size_t examined;
    ReadPtr value;  // null for a failed read
  };
  const std::string& text_;
  std::unordered_map<std::size_t, Known> known_;
};

// The end of the run of white space that begins at each offset asked for.
class WhiteSpaceRuns {
 public:
  explicit WhiteSpaceRuns(const std::string& text) : text_(text) {}
  std::size_t end_of_run(std::size_t begin) {
    const auto known = ends_.find(begin);
    if (known != ends_.end()) return known->second;
    std::size_t pos = begin;
    while (pos < text_.size()) {
      const auto decoded = base::unicode::decode_utf8(text_, pos);
      if (!base::unicode::is_white_space(decoded.code_point)) break;
      pos += decoded.length;
    }
    ends_[begin] = pos;
    return pos;
  }

 private:
  const std::string& text_;
  std::unordered_map<std::size_t, std::size_t> ends_;
};

// The occurrences of one scraped pattern in one of the texts, each with
// what the value after it reads as when the read may run to the end of the
// text, and the next occurrence whose value reads. A window then finds its
// first value without reading the ones that fail: a read that fails before
// the window's end fails the same within it, and one that fails past it
// fails within it too, except a number cut short by the window's end,
// which only the last occurrence can be.
class Occurrences {
 public:
  Occurrences(const std::vector<std::size_t>& at, std::size_t pattern_size)
      : at_(at), pattern_size_(pattern_size) {}

  // The value read after the first occurrence in [begin, end) that has
  // one, as the window ending at `end` reads it.
  ReadPtr first_value(std::size_t begin, std::size_t end, const std::string& searched,
                      WhiteSpaceRuns& spaces, FirstValueReads& cleaned) {
    if (!prepared_) prepare(searched, spaces, cleaned);
    const std::size_t first =
        static_cast<std::size_t>(std::lower_bound(at_.begin(), at_.end(), begin) - at_.begin());
    const auto inside = [&](std::size_t j) {
      return j < at_.size() && at_[j] + pattern_size_ <= end;
    };
    for (std::size_t j = next_value_[first]; inside(j); j = next_value_[j + 1]) {
      if (value_at_[j] >= end) return nullptr;
      // A window reaching the end of the text reads just what the whole
      // text does.
      if (value_at_[j] + examined_[j] < end || end == searched.size()) return values_[j];
      // Cut by the window's end: only a number can still read, shorter.
      if (values_[j]->value.is_number()) {
        if (ReadPtr read = cleaned.read(value_at_[j], end)) return read;
      }
    }
    // The last occurrence in the window, when its value is a number that
    // failed past the window's end.
    const std::size_t last =
        end < pattern_size_
            ? first
            : static_cast<std::size_t>(
                  std::upper_bound(at_.begin(), at_.end(), end - pattern_size_) - at_.begin());
    if (last > first) {
      const std::size_t j = last - 1;
      if (!values_[j] && number_start_[j] && value_at_[j] < end && end < searched.size() &&
          value_at_[j] + examined_[j] >= end) {
        return cleaned.read(value_at_[j], end);
      }
    }
    return nullptr;
  }

 private:
  void prepare(const std::string& searched, WhiteSpaceRuns& spaces, FirstValueReads& cleaned) {
    prepared_ = true;
    const std::size_t n = at_.size();
    value_at_.resize(n);
    examined_.resize(n);
    values_.resize(n);
    number_start_.resize(n);
    next_value_.assign(n + 1, n);
    for (std::size_t j = 0; j < n; ++j) {
      value_at_[j] = spaces.end_of_run(at_[j] + pattern_size_);
      if (value_at_[j] >= searched.size()) continue;
      values_[j] = cleaned.read(value_at_[j], searched.size(), &examined_[j]);
      const std::string& text = cleaned.text();
      const std::size_t token = text.find_first_not_of(" \t\n\r", value_at_[j]);
      const char c = token == std::string::npos ? ' ' : text[token];
      number_start_[j] = c == '-' || (c >= '0' && c <= '9');
    }
    for (std::size_t j = n; j-- > 0;) next_value_[j] = values_[j] ? j : next_value_[j + 1];
  }
  const std::vector<std::size_t>& at_;
  std::size_t pattern_size_;
  bool prepared_ = false;
  std::vector<std::size_t> value_at_;
  std::vector<std::size_t> examined_;
  std::vector<ReadPtr> values_;
  std::vector<bool> number_start_;
  std::vector<std::size_t> next_value_;
};

struct AlignedReads {
  explicit AlignedReads(AlignedText decoded)
      : aligned(std::move(decoded)),
        cleaned(aligned.cleaned),
        text_spaces(aligned.text),
        cleaned_spaces(aligned.cleaned) {
    for (std::size_t k = 0; k < kScrapedKeys.size(); ++k) {
      for (std::size_t form = 0; form < 2; ++form) {
        const std::size_t size = kScrapedKeys[k].size() + (form == 0 ? 3 : 4);
        in_text.emplace_back(aligned.in_text[k].at[form], size);
        in_cleaned.emplace_back(aligned.in_cleaned[k].at[form], size);
      }
    }
  }
  AlignedText aligned;
  // Reads are made in the cleaned text only: a read of the text as it is
  // that succeeds met no control character, so the cleaned text holds the
  // same bytes there and reads the same.
  FirstValueReads cleaned;
  WhiteSpaceRuns text_spaces;
  WhiteSpaceRuns cleaned_spaces;
  // Per scraped key and form ("K": then "K" :), in each text.
  std::vector<Occurrences> in_text, in_cleaned;
};

// A candidate: an object read whole, or the slices scraped from one.
struct Candidate {
  ReadPtr whole;
  std::vector<std::pair<std::string_view, ReadPtr>> slices;

  explicit operator bool() const { return whole || !slices.empty(); }
  std::size_t score() const {
    std::size_t score = 1;
    bool llm = false;
    if (whole) {
      if (!whole->assistants_length) {
        const Json& member = whole->value.at("assistants");
        whole->assistants_length = member.is_string() ? member.get_ref<const std::string&>().size()
                                                      : json::compact(member).size();
      }
      score += *whole->assistants_length;
      llm = whole->value.contains("llm");
    } else {
      for (const auto& [key, value] : slices) {
        if (key == "assistants") score += value->member_length();
        llm = llm || key == "llm";
      }
    }
    return llm ? score + kLlmBonus : score;
  }
  Json take() const {
    if (whole) return whole->value;
    Json object = Json::object();
    for (const auto& [key, value] : slices) object[std::string(key)] = value->value;
    return object;
  }
};

class FileSearch {
 public:
  FileSearch(std::string_view bytes, std::optional<Json>& best, std::size_t& best_score)
      : bytes_(bytes), best_(best), best_score_(best_score) {}

  void run() {
    const std::vector<std::size_t> starts = find_all(bytes_, object_start_pattern());
    const std::vector<std::size_t> keys = find_all(bytes_, key_pattern());
    if (starts.empty() && keys.empty()) return;
    const std::vector<std::size_t> braces = find_all(bytes_, std::string_view("{\0", 2));

    // The units every window begins and ends at, per alignment.
    std::array<std::vector<std::size_t>, 2> units;
    const auto need = [&](std::size_t p) {
      const std::size_t a = p % 2;
      const std::size_t first = (p - a) / 2;
      units[a].push_back(first);
      units[a].push_back(first + window_size(p) / 2);
    };
    std::vector<std::vector<std::size_t>> tried(keys.size());
    for (const std::size_t p : starts) need(p);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::size_t k = keys[i];
      const std::size_t from = k > kLookBackBytes ? k - kLookBackBytes : 0;
      auto it = std::lower_bound(braces.begin(), braces.end(), k);
      while (it != braces.begin() && tried[i].size() < kStartsPerKey) {
        --it;
        if (*it < from) break;
        tried[i].push_back(*it);
        need(*it);
      }
      need(k);
    }
    for (std::size_t a = 0; a < 2; ++a) {
      if (!units[a].empty()) {
        aligned_[a] =
            std::make_unique<AlignedReads>(decode_alignment(bytes_, a, std::move(units[a])));
      }
    }

    for (const std::size_t p : starts) offer(state_at(p));
    for (std::size_t i = 0; i < keys.size(); ++i) {
      for (const std::size_t q : tried[i]) {
        if (Candidate state = state_at(q)) {
          offer(state);
          break;
        }
      }
      offer(scrape(window_at(keys[i])));
    }
  }

 private:
  struct Window {
    AlignedReads* reads = nullptr;
    std::size_t begin = 0;
    std::size_t end = 0;
    bool has_controls = false;
  };

  std::size_t window_size(std::size_t p) const {
    return std::min(bytes_.size() - p, kWindowBytes) & ~std::size_t{1};
  }

  Window window_at(std::size_t p) {
    Window window;
    const std::size_t a = p % 2;
    window.reads = aligned_[a].get();
    const AlignedText& aligned = window.reads->aligned;
    const std::size_t first = (p - a) / 2;
    window.begin = aligned.offset_of(first);
    window.end = aligned.offset_of(first + window_size(p) / 2);
    window.has_controls = aligned.has_controls(window.begin, window.end);
    return window;
  }

  // The persisted object whose text begins at byte p, read whole or
  // scraped. A first value that does not read cannot read from a shorter
  // prefix of the same text either (the parser meets the same bytes up to
  // where it stopped), so no shorter prefixes are tried; and scraping the
  // cleaned text alone, after scraping both texts found no "assistants",
  // cannot find it either.
  Candidate state_at(std::size_t p) {
    if (bytes_.size() - p < 2) return {};
    const Window window = window_at(p);
    if (ReadPtr whole = window.reads->cleaned.read(window.begin, window.end);
        is_state_candidate(whole)) {
      return {whole, {}};
    }
    return scrape(window);
  }

  // The top-level slices that can be read after their keys, in the text
  // and then in its cleaned form; a candidate when "assistants" is among them.
  Candidate scrape(const Window& window) {
    AlignedReads& reads = *window.reads;
    std::array<ReadPtr, kScrapedKeys.size()> found;
    std::vector<std::size_t> order;  // members keep the order they were found in
    for (int pass = 0; pass < (window.has_controls ? 2 : 1); ++pass) {
      const std::string& searched = pass == 0 ? reads.aligned.text : reads.aligned.cleaned;
      auto& occurrences = pass == 0 ? reads.in_text : reads.in_cleaned;
      WhiteSpaceRuns& spaces = pass == 0 ? reads.text_spaces : reads.cleaned_spaces;
      for (std::size_t k = 0; k < kScrapedKeys.size(); ++k) {
        for (std::size_t form = 0; form < 2 && !found[k]; ++form) {
          found[k] = occurrences[2 * k + form].first_value(window.begin, window.end, searched,
                                                           spaces, reads.cleaned);
          if (found[k]) order.push_back(k);
        }
      }
    }
    Candidate candidate;
    if (!found[0]) return candidate;
    for (const std::size_t k : order) candidate.slices.emplace_back(kScrapedKeys[k], found[k]);
    return candidate;
  }

  void offer(const Candidate& candidate) {
    if (!candidate) return;
    const std::size_t score = candidate.score();
    if (!best_ || score > best_score_) {
      best_ = candidate.take();
      best_score_ = score;
    }
  }

  std::string_view bytes_;
  std::optional<Json>& best_;
  std::size_t& best_score_;
  std::array<std::unique_ptr<AlignedReads>, 2> aligned_;
};

}  // namespace

bool is_cherry_local_storage_file(std::string_view name) {
  if (name.size() < 4) return false;
  const std::string_view tail = name.substr(name.size() - 4);
  return base::unicode::equals_ignoring_ascii_case(tail, ".log") ||
         base::unicode::equals_ignoring_ascii_case(tail, ".ldb");
}

std::optional<json::JsonBox> find_cherry_persisted_state(const std::vector<std::string>& files) {
  std::optional<Json> best;
  std::size_t best_score = 0;
  for (const std::string& bytes : files) FileSearch(bytes, best, best_score).run();
  if (!best) return std::nullopt;
  return json::JsonBox(std::move(*best));
}

}  // namespace tarsk::core
