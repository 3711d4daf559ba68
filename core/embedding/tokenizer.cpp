/*
 * Turns text into token ids with a Unigram model described by a tokenizer.json text.
 * Tokenizer::from_json checks the JSON and fills an Impl, refusing model, normalizer,
 * pre_tokenizer and post_processor types it cannot run; after that the Impl is only read.
 * Tokenizer::encode cuts the raw text at added tokens and hands the stretches between them to
 * encode_segment, which normalizes, marks spaces, splits into words and lets encode_word find the
 * best-scoring pieces. The collected ids are then shortened to the length limit and placed into
 * the post-processor's template. Failures travel up as message strings.
 */
#include "core/embedding/tokenizer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <variant>

#include "base/base64.hpp"
#include "base/json/parse.hpp"
#include "base/unicode.hpp"
#include "core/embedding/icu_regex.hpp"

namespace tarsk::core {
namespace {

using Json = nlohmann::ordered_json;
using Error = std::unexpected<std::string>;

// Reads the length from the lead byte alone: 0xE2 is 1110 0010, so three bytes. A continuation
// byte or an invalid lead counts as one, so loops that step by this value move on whatever the
// input. The bytes that should follow are not looked at, which is why callers limit the result to
// what is left of the text.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// Works from left to right without overlaps and does not search the inserted text again: "aaa"
// with "aa" replaced by "b" gives "ba". An empty `from` returns the text unchanged; find would
// otherwise match at the same place forever.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace

// The tokenizer's parts. `Tokenizer::Impl` holds them, so they live in a
// named namespace of their own rather than the anonymous one.
namespace tokenizer_detail {

// ---- Precompiled: a sentencepiece character map (a double-array trie of
// byte sequences whose values index a pool of NUL-terminated replacements).

class CharsMap {
 public:
  // Layout of the decoded bytes: a 4-byte trie size, the trie as 32-bit units, then the
  // replacement pool. With 15 bytes and a trie size of 8 there are 2 units and 3 pool bytes. The
  // integers are copied in the machine's own byte order. Empty data gives a map without units,
  // which leaves text unchanged.
  static std::expected<CharsMap, std::string> from_base64(std::string_view text) {
    auto bytes = base::base64_decode(text);
    if (!bytes) return Error("invalid precompiled_charsmap: " + bytes.error().message());
    CharsMap map;
    if (bytes->empty()) return map;
    if (bytes->size() < 4) return Error("invalid precompiled_charsmap: too short");
    std::uint32_t trie_bytes = 0;
    std::memcpy(&trie_bytes, bytes->data(), 4);
    // The size comes from the data, so it must be whole units and fit behind its own 4 bytes. The
    // subtraction cannot wrap because shorter input was refused above.
    if (trie_bytes % 4 != 0 || trie_bytes > bytes->size() - 4)
      return Error("invalid precompiled_charsmap: bad trie size");
    map.units_.resize(trie_bytes / 4);
    std::memcpy(map.units_.data(), bytes->data() + 4, trie_bytes);
    map.pool_.assign(reinterpret_cast<const char*>(bytes->data()) + 4 + trie_bytes,
                     bytes->size() - 4 - trie_bytes);
    return map;
  }

  // Replaces, at each position, the longest byte sequence the map knows; a
  // character it does not know is copied.
  std::string apply(std::string_view text) const {
    // Also guards longest_prefix, which reads units_[0] without a check.
    if (units_.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
      std::uint32_t value = 0;
      const std::size_t matched = longest_prefix(text.substr(i), value);
      // A value outside the pool is treated like no match, and the character is copied.
      if (matched > 0 && value < pool_.size()) {
        const char* replacement = pool_.data() + value;
        // The length is bounded by the end of the pool, since the last replacement may lack its
        // NUL. A value that points straight at a NUL gives an empty replacement, which deletes the
        // matched bytes.
        out.append(replacement, strnlen(replacement, pool_.size() - value));
        i += matched;
        continue;
      }
      const std::size_t n =
          std::min(utf8_length(static_cast<unsigned char>(text[i])), text.size() - i);
      out.append(text.substr(i, n));
      i += n;
    }
    return out;
  }

 private:
  // Bit 8 says that the bytes read so far form a complete key, whose value sits in the unit at the
  // start of the child block.
  static bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1) != 0; }
  static std::uint32_t value_of(std::uint32_t unit) { return unit & ((1u << 31) - 1); }
  // Keeps bit 31 along with the low byte. Value units have that bit set, so one can never compare
  // equal to an input byte.
  static std::uint32_t label(std::uint32_t unit) { return unit & ((1u << 31) | 0xFF); }
  // The distance to the child block, combined by XOR. Bit 9 selects a wide form shifted left by
  // another 8 bits: 0xC00 gives 3, while 0xE00 has bit 9 set and gives 3 << 8 = 768.
  static std::uint32_t offset(std::uint32_t unit) {
    return (unit >> 10) << ((unit & (1u << 9)) >> 6);
  }

  // Walks the trie one byte at a time and remembers the last complete key, so a longer dead end
  // does not lose a shorter match. If "a" is a key and "abc" is another, the text "abx" returns 1
  // with the value of "a". Returns 0 and leaves `value` alone when nothing matches. Both node
  // positions are checked against the unit count because offsets come from the data.
  std::size_t longest_prefix(std::string_view key, std::uint32_t& value) const {
    std::size_t best = 0;
    std::uint32_t node = offset(units_[0]);
    for (std::size_t i = 0; i < key.size(); ++i) {
      const auto c = static_cast<unsigned char>(key[i]);
      // Label 0 is the slot of the value unit, so a NUL in the text must not be followed as a
      // branch.
      if (c == 0) break;
      node ^= c;
      if (node >= units_.size()) break;
      const std::uint32_t unit = units_[node];
      if (label(unit) != c) break;
      node ^= offset(unit);
      if (node >= units_.size()) break;
      if (has_leaf(unit)) {
        best = i + 1;
        value = value_of(units_[node]);
      }
    }
    return best;
  }

  // Empty means there is no map. Trie values are byte offsets into pool_.
  std::vector<std::uint32_t> units_;
  std::string pool_;
};

// `content` is held as an ICU replacement template in UTF-16, already escaped by read_normalizer.
// Copies of a step share one compiled pattern.
struct RegexReplace {
  std::shared_ptr<const IcuRegex> pattern;
  std::u16string content;
};
struct StringReplace {
  std::string pattern;
  std::string content;
};
using NormalizerStep = std::variant<CharsMap, StringReplace, RegexReplace>;

// First adds the mark only to a stretch that begins at byte 0 of the input; Always adds it to the
// stretches after added tokens too.
enum class Prepend { Always, First, Never };

// The defaults apply to settings absent from the JSON. The default replacement is U+2581 in UTF-8,
// three bytes long, which matters for the byte positions in encode_segment.
struct Metaspace {
  std::string replacement = "\xE2\x96\x81";
  Prepend prepend = Prepend::Always;
  bool split = true;
};

// Either the place where the text's ids go, with `ids` left empty, or a special token that may
// stand for several ids. encode relies on the empty `ids` when it adds up the special tokens.
struct TemplatePiece {
  bool sequence = false;
  std::vector<std::uint32_t> ids;  // the special token's ids
  std::uint32_t type_id = 0;
};

// Matched in the raw text before normalization. lstrip and rstrip drop the whitespace before or
// after the match, so it reaches neither neighbouring stretch.
struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  bool lstrip = false;
  bool rstrip = false;
};

}  // namespace tokenizer_detail

using tokenizer_detail::AddedToken;
using tokenizer_detail::CharsMap;
using tokenizer_detail::Metaspace;
using tokenizer_detail::NormalizerStep;
using tokenizer_detail::Prepend;
using tokenizer_detail::RegexReplace;
using tokenizer_detail::StringReplace;
using tokenizer_detail::TemplatePiece;

namespace {

// Only the regex step can fail while running. The last std::get relies on the two alternatives
// above being ruled out; a new kind of step needs its own branch before it, or std::get throws.
std::expected<std::string, std::string> apply_step(const NormalizerStep& step,
                                                   std::string_view text) {
  if (const auto* map = std::get_if<CharsMap>(&step)) return map->apply(text);
  if (const auto* replace = std::get_if<StringReplace>(&step))
    return replace_all(text, replace->pattern, replace->content);
  const auto& regex = std::get<RegexReplace>(step);
  auto replaced = regex.pattern->replace_all(text, regex.content);
  if (!replaced) return Error("regex: " + replaced.error().message());
  return std::move(*replaced);
}

// Flattens nested Sequences depth first, so `steps` ends up in the order of execution. A null node
// adds nothing. On an error the steps read so far remain in the vector; from_json then discards
// the whole Impl.
std::expected<void, std::string> read_normalizer(const Json& node,
                                                 std::vector<NormalizerStep>& steps) {
  if (node.is_null()) return {};
  if (!node.is_object() || !node.contains("type") || !node["type"].is_string())
    return Error("normalizer without a type");
  const std::string type = node["type"].get<std::string>();
  if (type == "Sequence") {
    if (!node.contains("normalizers") || !node["normalizers"].is_array())
      return Error("Sequence normalizer without normalizers");
    for (const auto& inner : node["normalizers"]) {
      if (auto read = read_normalizer(inner, steps); !read) return read;
    }
    return {};
  }
  if (type == "Precompiled") {
    const Json& map = node.contains("precompiled_charsmap") ? node["precompiled_charsmap"] : Json();
    // A missing or null map is no step at all, unlike one of the wrong type, which is an error.
    if (map.is_null()) return {};
    if (!map.is_string()) return Error("precompiled_charsmap is not a string");
    auto chars = CharsMap::from_base64(map.get<std::string>());
    if (!chars) return Error(chars.error());
    steps.emplace_back(std::move(*chars));
    return {};
  }
  if (type == "Replace") {
    if (!node.contains("pattern") || !node["pattern"].is_object() || !node.contains("content") ||
        !node["content"].is_string())
      return Error("Replace normalizer without pattern or content");
    const Json& pattern = node["pattern"];
    const std::string content = node["content"].get<std::string>();
    if (pattern.contains("String") && pattern["String"].is_string()) {
      steps.emplace_back(StringReplace{pattern["String"].get<std::string>(), content});
      return {};
    }
    // Backslashes are escaped before dollar signs. "$1" becomes "\$1" and is inserted literally;
    // in the opposite order the backslash just added would itself be doubled, and "$1" would act
    // as a group reference again.
    if (pattern.contains("Regex") && pattern["Regex"].is_string()) {
      const std::string source = pattern["Regex"].get<std::string>();
      auto compiled = IcuRegex::compile(source);
      if (!compiled)
        return Error("invalid Replace regex " + source + ": " + compiled.error().message());
      // The replacement is literal text: escape what ICU would read as groups.
      steps.emplace_back(RegexReplace{
          std::shared_ptr<const IcuRegex>(std::move(*compiled)),
          IcuRegex::utf16(replace_all(replace_all(content, "\\", "\\\\"), "$", "\\$"))});
      return {};
    }
    return Error("Replace normalizer with an unknown pattern");
  }
  return Error("unsupported normalizer: " + type);
}

// An empty optional means no pre-tokenizer, so a stretch is encoded as one word with its spaces
// unchanged. A Sequence is unwrapped only if it holds exactly one entry; other lengths end in the
// unsupported error.
std::expected<std::optional<Metaspace>, std::string> read_pre_tokenizer(const Json& node) {
  if (node.is_null()) return std::optional<Metaspace>();
  if (!node.is_object() || !node.contains("type") || !node["type"].is_string())
    return Error("pre_tokenizer without a type");
  const std::string type = node["type"].get<std::string>();
  if (type == "Sequence" && node.contains("pretokenizers") && node["pretokenizers"].is_array() &&
      node["pretokenizers"].size() == 1) {
    return read_pre_tokenizer(node["pretokenizers"][0]);
  }
  if (type != "Metaspace") return Error("unsupported pre_tokenizer: " + type);
  Metaspace meta;
  if (node.contains("replacement")) {
    if (!node["replacement"].is_string()) return Error("Metaspace replacement is not a string");
    meta.replacement = node["replacement"].get<std::string>();
  }
  // prepend_scheme takes precedence, and add_prefix_space is read only when no scheme string is
  // given. With neither, the mark is added to every non-empty stretch.
  if (node.contains("prepend_scheme") && node["prepend_scheme"].is_string()) {
    const std::string scheme = node["prepend_scheme"].get<std::string>();
    if (scheme == "always")
      meta.prepend = Prepend::Always;
    else if (scheme == "first")
      meta.prepend = Prepend::First;
    else if (scheme == "never")
      meta.prepend = Prepend::Never;
    else
      return Error("unsupported Metaspace prepend_scheme: " + scheme);
  } else if (node.contains("add_prefix_space") && node["add_prefix_space"].is_boolean()) {
    meta.prepend = node["add_prefix_space"].get<bool>() ? Prepend::Always : Prepend::Never;
  }
  if (node.contains("split") && node["split"].is_boolean()) meta.split = node["split"].get<bool>();
  return std::optional<Metaspace>(std::move(meta));
}

// Takes one byte at a time. Bytes of multi-byte characters are 0x80 or above and do not match, so
// trimming with it cannot cut a character in half.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// A vocabulary id is the position in the vocab array, and `scores` is indexed by it. `piece_ids`
// therefore holds only values below scores.size(), which encode_word uses without a check.
struct Tokenizer::Impl {
  std::vector<NormalizerStep> normalizer;
  std::optional<Metaspace> metaspace;
  std::vector<TemplatePiece> single;  // empty: no post-processor
  std::vector<AddedToken> added;
  std::unordered_map<std::string, std::uint32_t> piece_ids;
  std::vector<double> scores;
  std::optional<std::uint32_t> unk_id;
  // Score of an unknown character, set by from_json below the lowest piece score.
  double unk_score = 0;
  // Longest piece in bytes; it limits how far encode_word looks ahead from a position.
  std::size_t max_piece_bytes = 0;

  // Each step works on the output of the one before, so their order matters. The first failing
  // step ends the run and its error is returned.
  std::expected<std::string, std::string> normalize(std::string_view text) const {
    std::string current(text);
    for (const auto& step : normalizer) {
      auto next = apply_step(step, current);
      if (!next) return next;
      current = std::move(*next);
    }
    return current;
  }

  // Finds the split with the highest sum of scores. best[i] describes the best way to cover the
  // first i bytes and where its last piece starts. Positions are visited in rising order, so
  // best[start] is final before it is extended. With "a" -1, "b" -2 and "ab" -2.5, best[2] is -2.5
  // from "ab"; "a" then "b" gives -3 and does not replace it. An empty word adds nothing.
  std::expected<void, std::string> encode_word(std::string_view word,
                                               std::vector<std::uint32_t>& out) const {
    const std::size_t n = word.size();
    struct Node {
      double score = 0;
      std::size_t start = 0;
      std::uint32_t id = 0;
      bool set = false;
    };
    std::vector<Node> best(n + 1);
    best[0].set = true;
    std::string key;
    for (std::size_t start = 0; start < n;
         start += utf8_length(static_cast<unsigned char>(word[start]))) {
      if (!best[start].set) continue;
      const std::size_t char_len =
          std::min(utf8_length(static_cast<unsigned char>(word[start])), n - start);
      bool has_single = false;
      // Ends advance by whole characters, so pieces are looked up only at character boundaries. A
      // character longer than the longest piece skips this loop and is handled as unknown below.
      for (std::size_t end = start + char_len; end <= n && end - start <= max_piece_bytes;
           end += end < n ? utf8_length(static_cast<unsigned char>(word[end])) : 1) {
        key.assign(word.substr(start, end - start));
        const auto found = piece_ids.find(key);
        if (found != piece_ids.end()) {
          const double candidate = scores[found->second] + best[start].score;
          Node& target = best[end];
          // The strict comparison keeps the earlier candidate on a tie, which is the one with the
          // longer last piece.
          if (!target.set || candidate > target.score)
            target = {candidate, start, found->second, true};
          if (end - start == char_len) has_single = true;
        }
        if (end == n) break;
      }
      // Without a piece for exactly this character, an unknown edge is added even if longer pieces
      // start here. It keeps the next boundary reachable, so the walk back from the end finds a
      // complete path. A model without unk_id cannot cover such a character, and the call fails.
      if (!has_single) {
        if (!unk_id) return Error("Encountered an unknown token but `unk_id` is missing");
        const double candidate = unk_score + best[start].score;
        Node& target = best[start + char_len];
        if (!target.set || candidate > target.score) target = {candidate, start, *unk_id, true};
      }
    }
    std::vector<std::uint32_t> path;
    // Follows the start positions from the end of the word back to 0, which yields the pieces last
    // to first.
    for (std::size_t end = n; end > 0; end = best[end].start) path.push_back(best[end].id);
    std::reverse(path.begin(), path.end());
    // The comparison looks at `path` and not at `out`, so unknown ids merge within one word but
    // not across two.
    for (std::size_t i = 0; i < path.size(); ++i) {
      // Runs of unknown pieces become one.
      if (unk_id && path[i] == *unk_id && i > 0 && path[i - 1] == *unk_id) continue;
      out.push_back(path[i]);
    }
    return {};
  }

  // The ids of one stretch of text between added tokens.
  std::expected<void, std::string> encode_segment(std::string_view text, bool at_start,
                                                  std::vector<std::uint32_t>& out) const {
    auto normalized = normalize(text);
    if (!normalized) return Error(normalized.error());
    // `words` below holds views into this string, so it must not change once they are taken; the
    // replacement and the prefix therefore come first.
    std::string s = std::move(*normalized);
    // Text that normalizes to nothing gives no ids, not even for a prefix mark.
    if (s.empty()) return {};
    std::vector<std::string_view> words;
    if (metaspace) {
      s = replace_all(s, " ", metaspace->replacement);
      const bool prepend = metaspace->prepend == Prepend::Always ||
                           (metaspace->prepend == Prepend::First && at_start);
      // A stretch that began with a space already starts with the mark and does not get a second
      // one.
      if (prepend && !std::string_view(s).starts_with(metaspace->replacement))
        s.insert(0, metaspace->replacement);
      // An empty replacement has to be kept out: find would return the same position again and the
      // loop would not end.
      if (metaspace->split && !metaspace->replacement.empty()) {
        // Each replacement starts a word (it stays with the text after it).
        const std::string& rep = metaspace->replacement;
        std::vector<std::size_t> starts{0};
        for (std::size_t at = s.find(rep); at != std::string::npos;
             at = s.find(rep, at + rep.size())) {
          // Position 0 is already in the list, and a second 0 would make an empty word. For
          // "▁Hello▁world" the starts are 0, 8 and the end 16, giving "▁Hello" and "▁world". Two
          // marks in a row make the first a word of its own.
          if (at > 0) starts.push_back(at);
        }
        starts.push_back(s.size());
        for (std::size_t i = 0; i + 1 < starts.size(); ++i)
          words.push_back(std::string_view(s).substr(starts[i], starts[i + 1] - starts[i]));
      } else {
        words.push_back(s);
      }
    } else {
      words.push_back(s);
    }
    for (auto word : words) {
      if (auto encoded = encode_word(word, out); !encoded) return encoded;
    }
    return {};
  }
};

// The constructor, moves and destructor are defined after Impl because destroying it through
// unique_ptr needs the complete type. A moved-from Tokenizer no longer has an Impl; it may be
// assigned to or destroyed, but its other methods dereference impl_ without a check.
Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

namespace {

// A token or type id: an unsigned integer that fits 32 bits.
std::optional<std::uint32_t> id_of(const Json& value) {
  // Negative and fractional numbers and non-numbers are refused here. 4294967296, one above the
  // 32-bit maximum, is refused below instead of being cut to 0.
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto number = value.get<std::uint64_t>();
  if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

}  // namespace

// Builds the Impl step by step and returns at the first problem, so a caller gets either a
// complete tokenizer or a message.
std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return Error(parsed.error().message);
  const Json& root = *parsed;
  if (!root.is_object()) return Error("tokenizer.json is not an object");
  auto impl = std::make_unique<Impl>();

  // A missing model is read as null and fails the object check. Presence is tested before indexing
  // here and below because operator[] on a const JSON object requires the key to exist.
  const Json& model = root.contains("model") ? root["model"] : Json();
  if (!model.is_object() || !model.contains("type") || !model["type"].is_string())
    return Error("tokenizer model without a type");
  if (model["type"].get<std::string>() != "Unigram")
    return Error("unsupported tokenizer model: " + model["type"].get<std::string>());
  if (model.contains("byte_fallback") && model["byte_fallback"].is_boolean() &&
      model["byte_fallback"].get<bool>())
    return Error("unsupported Unigram option: byte_fallback");
  if (!model.contains("vocab") || !model["vocab"].is_array())
    return Error("Unigram model without a vocab");
  double min_score = std::numeric_limits<double>::max();
  const Json& vocab = model["vocab"];
  impl->scores.reserve(vocab.size());
  impl->piece_ids.reserve(vocab.size());
  for (std::size_t i = 0; i < vocab.size(); ++i) {
    const Json& entry = vocab[i];
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number())
      return Error("Unigram vocab entry " + std::to_string(i) + " is not [piece, score]");
    const std::string piece = entry[0].get<std::string>();
    const double score = entry[1].get<double>();
    impl->scores.push_back(score);
    // emplace keeps the first id of a piece that occurs twice. The score of the repeat is stored
    // all the same, since leaving it out would shift the scores of the ids after it.
    impl->piece_ids.emplace(piece, static_cast<std::uint32_t>(i));
    impl->max_piece_bytes = std::max(impl->max_piece_bytes, piece.size());
    min_score = std::min(min_score, score);
  }
  // With a lowest score of -12.5 an unknown character costs -22.5, so known pieces are preferred
  // where both can cover the text. An empty vocab uses 0 in place of the initial maximum.
  impl->unk_score = (vocab.empty() ? 0.0 : min_score) - 10.0;
  // A null or absent unk_id is accepted; encoding then fails only when a character has no piece of
  // its own.
  if (model.contains("unk_id") && model["unk_id"].is_number_unsigned()) {
    const auto unk = model["unk_id"].get<std::uint64_t>();
    if (unk >= vocab.size()) return Error("Unigram unk_id is outside the vocab");
    impl->unk_id = static_cast<std::uint32_t>(unk);
  }

  if (root.contains("normalizer")) {
    if (auto read = read_normalizer(root["normalizer"], impl->normalizer); !read)
      return Error(read.error());
  }
  if (root.contains("pre_tokenizer")) {
    auto meta = read_pre_tokenizer(root["pre_tokenizer"]);
    if (!meta) return Error(meta.error());
    impl->metaspace = std::move(*meta);
  }
  if (root.contains("post_processor") && !root["post_processor"].is_null()) {
    const Json& post = root["post_processor"];
    if (!post.is_object() || !post.contains("type") || !post["type"].is_string())
      return Error("post_processor without a type");
    if (post["type"].get<std::string>() != "TemplateProcessing")
      return Error("unsupported post_processor: " + post["type"].get<std::string>());
    if (!post.contains("single") || !post["single"].is_array())
      return Error("TemplateProcessing without a single template");
    // Without a table of special tokens this is an empty object, and a template that names one is
    // refused below.
    const Json specials = post.contains("special_tokens") ? post["special_tokens"] : Json::object();
    for (const auto& item : post["single"]) {
      TemplatePiece piece;
      const Json* body = nullptr;
      if (item.contains("Sequence")) {
        piece.sequence = true;
        body = &item["Sequence"];
      } else if (item.contains("SpecialToken")) {
        body = &item["SpecialToken"];
        if (!body->is_object() || !body->contains("id") || !(*body)["id"].is_string())
          return Error("TemplateProcessing: special token without an id");
        const std::string& id = (*body)["id"].get_ref<const std::string&>();
        if (!specials.contains(id) || !specials[id].contains("ids") ||
            !specials[id]["ids"].is_array())
          return Error("TemplateProcessing: special token " + id + " is not defined");
        for (const auto& v : specials[id]["ids"]) {
          auto token_id = id_of(v);
          if (!token_id) return Error("TemplateProcessing: special token " + id + " has a bad id");
          piece.ids.push_back(*token_id);
        }
      } else {
        return Error("TemplateProcessing: unknown template piece");
      }
      // Needed for the Sequence branch, which has not looked into its body yet.
      if (!body->is_object()) return Error("TemplateProcessing: a template piece is not an object");
      // A type_id that is absent or not an unsigned number leaves 0, while one above 32 bits is an
      // error.
      if (body->contains("type_id") && (*body)["type_id"].is_number_unsigned()) {
        auto type_id = id_of((*body)["type_id"]);
        if (!type_id) return Error("TemplateProcessing: type_id out of range");
        piece.type_id = *type_id;
      }
      impl->single.push_back(std::move(piece));
    }
  }
  if (root.contains("added_tokens") && root["added_tokens"].is_array()) {
    for (const auto& token : root["added_tokens"]) {
      if (!token.contains("content") || !token["content"].is_string() || !token.contains("id") ||
          !id_of(token["id"]))
        return Error("added token without content or id");
      AddedToken added;
      added.content = token["content"].get<std::string>();
      added.id = *id_of(token["id"]);
      // lstrip and rstrip: false when absent.
      const auto flag = [&](const char* name, bool& out) {
        if (!token.contains(name)) return true;
        // A name that is present with null or a number is refused rather than read as false.
        if (!token[name].is_boolean()) return false;
        out = token[name].get<bool>();
        return true;
      };
      if (!flag("lstrip", added.lstrip) || !flag("rstrip", added.rstrip))
        return Error("added token lstrip or rstrip is not a boolean");
      // An empty token would match at each position in encode without moving forward, so it is
      // left out.
      if (!added.content.empty()) impl->added.push_back(std::move(added));
    }
  }
  return Tokenizer(std::move(impl));
}

std::expected<std::string, std::string> Tokenizer::normalize(std::string_view text) const {
  return impl_->normalize(text);
}

// Added tokens are asked first, so one with the same text as a vocabulary piece hides that piece's
// id. The comparison uses the token as given, without normalizing it.
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  for (const auto& added : impl_->added) {
    if (added.content == token) return added.id;
  }
  const auto found = impl_->piece_ids.find(std::string(token));
  if (found == impl_->piece_ids.end()) return std::nullopt;
  return found->second;
}

// max_length counts the template's special tokens, and 0 means no limit. Invalid UTF-8 is refused
// at the start because the later steps take character lengths from lead bytes alone.
std::expected<Encoding, std::string> Tokenizer::encode(std::string_view text,
                                                       std::size_t max_length) const {
  if (!base::unicode::validate_utf8(text)) return Error("input is not valid UTF-8");
  const Impl& impl = *impl_;
  // Added tokens split the raw text first: leftmost, then longest.
  std::vector<std::uint32_t> content;
  // Text before segment_start has been dealt with; bytes from there to `pos` wait for the next
  // added token or the end.
  std::size_t segment_start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const AddedToken* match = nullptr;
    for (const auto& added : impl.added) {
      if (text.substr(pos).starts_with(added.content) &&
          (match == nullptr || added.content.size() > match->content.size()))
        match = &added;
    }
    if (match == nullptr) {
      ++pos;
      continue;
    }
    // The backward trim stops at segment_start, so it cannot reach into an earlier token. In "a
    // <m> b" with both flags set, the match is at 2, the cut moves to 1, and the next stretch
    // starts at 6: "a" and "b" are encoded without the spaces.
    std::size_t cut = pos;
    if (match->lstrip) {
      while (cut > segment_start && is_space(static_cast<unsigned char>(text[cut - 1]))) --cut;
    }
    // Nothing is encoded between adjacent tokens or where trimming used up the stretch. A stretch
    // counts as the start of the text only if it begins at byte 0, so text after a leading added
    // token does not.
    if (cut > segment_start) {
      if (auto encoded = impl.encode_segment(text.substr(segment_start, cut - segment_start),
                                             segment_start == 0, content);
          !encoded)
        return Error(encoded.error());
    }
    content.push_back(match->id);
    pos += match->content.size();
    if (match->rstrip) {
      while (pos < text.size() && is_space(static_cast<unsigned char>(text[pos]))) ++pos;
    }
    segment_start = pos;
  }
  if (segment_start < text.size()) {
    if (auto encoded = impl.encode_segment(text.substr(segment_start), segment_start == 0, content);
        !encoded)
      return Error(encoded.error());
  }

  // Pieces for the text itself have no ids and add 0 here.
  std::size_t special_count = 0;
  for (const auto& piece : impl.single) special_count += piece.ids.size();
  if (max_length > 0) {
    // The text gives way to the special tokens. With max_length 8 and 2 special ids, 10 content
    // ids are cut to the first 6. If the special tokens alone use up the limit, the room is 0; the
    // test before the subtraction keeps it from wrapping.
    const std::size_t room = max_length > special_count ? max_length - special_count : 0;
    if (content.size() > room) content.resize(room);
  }
  Encoding out;
  // Extends ids and type_ids by the same amount, so the two stay parallel.
  auto append = [&](const std::vector<std::uint32_t>& ids, std::uint32_t type_id) {
    out.ids.insert(out.ids.end(), ids.begin(), ids.end());
    out.type_ids.insert(out.type_ids.end(), ids.size(), type_id);
  };
  if (impl.single.empty()) {
    append(content, 0);
  } else {
    for (const auto& piece : impl.single)
      append(piece.sequence ? content : piece.ids, piece.type_id);
  }
  // There is no padding, so the mask is 1 throughout and as long as ids.
  out.attention_mask.assign(out.ids.size(), 1);
  return out;
}

}  // namespace tarsk::core
