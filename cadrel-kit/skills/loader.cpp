/*
 * Turns one skill folder into a result value. load_skill_dir reads SKILL.md up to a size bound,
 * checks that it is UTF-8 and hands the text to parse_skill_md, which cuts it at the "---"
 * delimiters and loads the part between them as YAML. read_metadata walks the top-level pairs and
 * read_field passes each known key to a reader for its type; the readers share node_kind, which
 * types a scalar by tag and spelling. Failures travel up as ReadFailure and become a
 * SkillScanError in parse_skill_md, to which load_skill_dir adds the file path. No state outlives
 * a call.
 */
#include "cadrel-kit/skills/loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "base/json/error.hpp"
#include "base/unicode.hpp"

#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

namespace cadrel {
namespace {

using tarsk::base::json::Json;
namespace unicode = tarsk::base::unicode;

// Converted values allowed for `metadata`: aliases let a few lines of YAML
// stand for an exponential tree (or a cycle), so expansion stops here.
constexpr std::size_t kMetadataNodeBudget = 10000;
// Nesting allowed for `metadata`, so that the conversion's recursion stays
// shallow whatever the document holds.
constexpr std::size_t kMetadataMaxDepth = 128;

// A failure of the record reader, with the position of the node it is about
// when there is one.
struct ReadFailure {
  std::string message;
  // Still zero-based, as the YAML library counts; parse_failure makes it one-based.
  std::optional<YAML::Mark> mark;
};

// Leaves the path empty, because the parser knows only text; load_skill_dir fills it in.
SkillScanError parse_failure(std::string message, std::optional<YAML::Mark> mark = {}) {
  SkillScanError error;
  error.message = std::move(message);
  error.code = std::string(kScanParseFailed);
  if (mark && mark->line >= 0 && mark->column >= 0) {
    error.line = static_cast<std::uint64_t>(mark->line) + 1;
    error.column = static_cast<std::uint64_t>(mark->column) + 1;
  }
  return error;
}

// --- YAML core schema typing of plain scalars ---

enum class ScalarKind { Null, Bool, Int, Float, String };

// Empty input gives false, so that a bare sign or a bare "0x" does not pass for a number in
// is_core_int.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The prefixed forms take no sign: "0x10" is an integer, but "-0x10" loses its sign, fails on the
// 'x' and ends up a string. Leading zeros mean nothing, so "010" is ten.
bool is_core_int(std::string_view s) {
  if (s.starts_with("0o")) return all_of(s.substr(2), is_octal);
  if (s.starts_with("0x")) return all_of(s.substr(2), is_hex);
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return all_of(s, is_digit);
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_core_float_number(std::string_view s) {
  // One index moves through sign, digits, fraction and exponent, and each part is optional except
  // where a check below demands digits.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // Digits may be absent before the dot or after it, but not on both sides: "5." and ".5" pass,
  // "." and "+" do not.
  if (int_digits == 0 && (!dot || frac_digits == 0)) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    // An exponent letter needs at least one digit after it, so "1e" and "1e+" stay strings.
    if (exp_digits == 0) return false;
  }
  // Characters left over reject the whole text: in "1.2.3" the index stops at the second dot.
  return i == s.size();
}

// The sign belongs to infinity alone. The not-a-number spellings are compared with the whole text,
// so "-.nan" gives no value and stays a string.
std::optional<double> core_special_float(std::string_view s) {
  std::string_view body = s;
  double sign = 1;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    if (body[0] == '-') sign = -1;
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return sign * std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

// Integers are tested before floats because the float grammar also accepts plain digits, and "3"
// would otherwise become a float. Words such as "yes" and "off" match nothing here and stay
// strings.
ScalarKind plain_scalar_kind(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return ScalarKind::Null;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE")
    return ScalarKind::Bool;
  if (is_core_int(s)) return ScalarKind::Int;
  if (is_core_float_number(s) || core_special_float(s)) return ScalarKind::Float;
  return ScalarKind::String;
}

// Meaningful for scalars only: a sequence or map has no scalar text and, unless tagged, comes out
// as Null. That is why callers test for collections as well.
ScalarKind node_kind(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return ScalarKind::Null;
  const std::string& tag = node.Tag();
  // The library gives quoted and block scalars the tag "!", so '3' stays text while a plain 3 is
  // typed by its spelling. An explicit tag also wins over the spelling: !!str 3 is a string.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return ScalarKind::String;
  if (tag == "tag:yaml.org,2002:null") return ScalarKind::Null;
  if (tag == "tag:yaml.org,2002:bool") return ScalarKind::Bool;
  if (tag == "tag:yaml.org,2002:int") return ScalarKind::Int;
  if (tag == "tag:yaml.org,2002:float") return ScalarKind::Float;
  return plain_scalar_kind(node.Scalar());
}

// Looks for the true spellings alone; other text counts as false, so callers check the kind first.
bool scalar_bool(std::string_view s) { return s == "true" || s == "True" || s == "TRUE"; }

// An integer scalar as JSON: a signed or unsigned 64-bit integer, or a double
// when it does not fit.
Json scalar_int(std::string_view s) {
  bool negative = false;
  std::string_view digits = s;
  int base = 10;
  if (s.starts_with("0o")) {
    digits = s.substr(2), base = 8;
  } else if (s.starts_with("0x")) {
    digits = s.substr(2), base = 16;
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    digits = s.substr(1);
  }
  // The magnitude is read unsigned with the sign kept apart, so that the full unsigned range and
  // the lowest signed value both fit. from_chars reports overflow through ec, and the end check
  // demands that each character was used.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    if (!negative) return Json(magnitude);
    // The lowest signed value has magnitude 2^63, one more than the highest, hence the + 1.
    // Subtracting from zero wraps in unsigned arithmetic: magnitude 2 becomes 2^64 - 2, which the
    // cast turns into -2.
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
      return Json(static_cast<std::int64_t>(0 - magnitude));
  }
  // A decimal value past 64 bits, such as 18446744073709551616, falls through to here and keeps
  // only double precision. The copy gives strtod the terminated text that a view does not promise.
  return Json(std::strtod(std::string(s).c_str(), nullptr));
}

Json scalar_float(std::string_view s) {
  // strtod does not know the YAML spellings with a leading dot, so ".inf" and ".nan" are resolved
  // first.
  if (auto special = core_special_float(s)) return Json(*special);
  return Json(std::strtod(std::string(s).c_str(), nullptr));
}

// How the reader's messages name a value: "integer `5`", "string \"x\"".
std::string describe(const YAML::Node& node) {
  // Collections go first, because node_kind would call an untagged one null.
  if (node.IsSequence()) return "sequence";
  if (node.IsMap()) return "map";
  switch (node_kind(node)) {
    case ScalarKind::Null:
      return "unit value";
    case ScalarKind::Bool:
      // Booleans are shown in one form, so TRUE prints as `true`, while numbers below keep the
      // spelling of the file: 0x10 prints as `0x10`.
      return "boolean `" + std::string(scalar_bool(node.Scalar()) ? "true" : "false") + "`";
    case ScalarKind::Int:
      return "integer `" + node.Scalar() + "`";
    case ScalarKind::Float:
      return "floating point `" + node.Scalar() + "`";
    case ScalarKind::String:
      return "string " + tarsk::base::json::quote_text(node.Scalar());
  }
  return "value";
}

ReadFailure invalid_type(const YAML::Node& node, std::string_view expected) {
  return {"invalid type: " + describe(node) + ", expected " + std::string(expected), node.Mark()};
}

// A plain number or boolean fails here although the library would hand out its text, so a skill
// called 12 must have its name quoted.
bool is_string(const YAML::Node& node) {
  return node.IsScalar() && node_kind(node) == ScalarKind::String;
}

std::expected<std::string, ReadFailure> read_text(const YAML::Node& node) {
  if (!is_string(node)) return std::unexpected(invalid_type(node, "a string"));
  return node.Scalar();
}

std::expected<std::optional<std::string>, ReadFailure> read_optional_text(const YAML::Node& node) {
  // Null means absent, but a quoted '' is a string by its tag and gives a present, empty text. The
  // collection tests send a sequence or map on to read_text, which refuses it by type.
  if (node_kind(node) == ScalarKind::Null && !node.IsSequence() && !node.IsMap())
    return std::optional<std::string>();
  auto text = read_text(node);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

std::expected<bool, ReadFailure> read_flag(const YAML::Node& node) {
  if (!node.IsScalar() || node_kind(node) != ScalarKind::Bool)
    return std::unexpected(invalid_type(node, "a boolean"));
  return scalar_bool(node.Scalar());
}

// The three forms of `allowed-tools`: a sequence of strings as written, a
// string split at runs of white space, or nothing (null, blank string).
std::expected<std::optional<std::vector<std::string>>, ReadFailure> read_allowed_tools(
    const YAML::Node& node) {
  using Tools = std::optional<std::vector<std::string>>;
  if (!node.IsSequence() && !node.IsMap() && node_kind(node) == ScalarKind::Null) return Tools();
  if (node.IsSequence()) {
    std::vector<std::string> tools;
    // One item that is not a string spoils the whole sequence. The break leads to the shared error
    // at the end, which carries the position of the sequence, not of the item.
    bool all_strings = true;
    for (const auto& item : node) {
      if (!is_string(item)) {
        all_strings = false;
        break;
      }
      tools.push_back(item.Scalar());
    }
    // An empty sequence gives a present, empty list, which differs from the absent value of a null
    // or blank string.
    if (all_strings) return Tools(std::move(tools));
  } else if (is_string(node)) {
    std::string_view rest = unicode::trim_white_space(node.Scalar());
    if (rest.empty()) return Tools();
    std::vector<std::string> tools;
    // `start` is the first byte of the current word. In "Read  Grep" the first space closes the
    // word at 4, the second changes nothing, and the next word starts at 6.
    std::size_t start = 0, pos = 0;
    bool in_word = false;
    while (pos < rest.size()) {
      auto decoded = unicode::decode_utf8(rest, pos);
      // Bytes that do not decode count as part of a word, never as a separator.
      bool space = decoded.valid() && unicode::is_white_space(decoded.code_point);
      if (space && in_word) {
        tools.emplace_back(rest.substr(start, pos - start));
        in_word = false;
      } else if (!space && !in_word) {
        start = pos;
        in_word = true;
      }
      // Moves by the decoded length, so a wide space such as U+3000, three bytes long, is passed
      // as one character.
      pos += decoded.length;
    }
    // The loop adds a word only when it meets the space after it; trimmed text ends inside a word,
    // so the last one is added here.
    if (in_word) tools.emplace_back(rest.substr(start));
    return Tools(std::move(tools));
  }
  // Maps, numbers, booleans and mixed sequences all end up here.
  return std::unexpected(ReadFailure{
      "data did not match any variant of untagged enum AllowedToolsFormat", node.Mark()});
}

// Any YAML value as JSON, within the node budget and the depth limit.
class MetadataConverter {
 public:
  // Converts depth first. An alias leads to the same node as its anchor and is counted anew at
  // each use. Both limits are tested before any child is visited, which also ends a cycle: `&c
  // [*c]` goes one level deeper per turn and stops at depth 129.
  std::expected<Json, ReadFailure> convert(const YAML::Node& node, std::size_t depth = 0) {
    // Collections count as well as scalars, map keys do not; value number 10001 fails.
    if (++nodes_ > kMetadataNodeBudget)
      return std::unexpected(ReadFailure{
          "metadata expands to more than " + std::to_string(kMetadataNodeBudget) + " values",
          node.Mark()});
    if (depth > kMetadataMaxDepth)
      return std::unexpected(ReadFailure{"metadata is nested too deeply", node.Mark()});
    if (node.IsSequence()) {
      Json out = Json::array();
      for (const auto& item : node) {
        auto value = convert(item, depth + 1);
        if (!value) return value;
        out.push_back(std::move(*value));
      }
      return out;
    }
    if (node.IsMap()) {
      Json out = Json::object();
      for (auto it = node.begin(); it != node.end(); ++it) {
        // JSON keys are text, so a sequence or map used as a key is refused.
        if (!it->first.IsScalar() && !it->first.IsNull())
          return std::unexpected(invalid_type(it->first, "a string key"));
        auto value = convert(it->second, depth + 1);
        if (!value) return value;
        // Keys are not typed: `1: a` gives the key "1", and a null key becomes an empty one. When
        // a key is repeated, the later value replaces the earlier.
        out[it->first.IsScalar() ? it->first.Scalar() : std::string()] = std::move(*value);
      }
      return out;
    }
    switch (node_kind(node)) {
      case ScalarKind::Null:
        return Json();
      case ScalarKind::Bool:
        return Json(scalar_bool(node.Scalar()));
      case ScalarKind::Int:
        return scalar_int(node.Scalar());
      case ScalarKind::Float:
        return scalar_float(node.Scalar());
      case ScalarKind::String:
        return Json(node.Scalar());
    }
    return Json();
  }

 private:
  // Shared by all levels of the recursion and never reset, so a converter serves one conversion.
  std::size_t nodes_ = 0;
};

// The enumerators index both kFieldNames and the `seen` array in read_metadata. kFieldCount must
// stay last, as it sizes both and also stands for an unknown key.
enum Field : std::size_t {
  kName,
  kDescription,
  kLicense,
  kMetadata,
  kArgumentHint,
  kWhenToUse,
  kDisableModelInvocation,
  kUserInvocable,
  kAllowedTools,
  kContext,
  kAgent,
  kFieldCount,
};

// In the order of Field. A new key needs an enumerator, its name at the same position here and a
// case in read_field.
constexpr std::string_view kFieldNames[kFieldCount] = {
    "name",
    "description",
    "license",
    "metadata",
    "argument-hint",
    "when-to-use",
    "disable-model-invocation",
    "user-invocable",
    "allowed-tools",
    "context",
    "agent",
};

// Stores one value in `out`. On failure it returns before assigning, so the member keeps what it
// had.
std::expected<void, ReadFailure> read_field(SkillMetadata& out, std::size_t field,
                                            const YAML::Node& value) {
  auto assign_text = [&](std::optional<std::string>& slot) -> std::expected<void, ReadFailure> {
    auto text = read_optional_text(value);
    if (!text) return std::unexpected(text.error());
    slot = std::move(*text);
    return {};
  };
  switch (field) {
    case kName: {
      // The strict reader makes null an error for `name`. An empty quoted text passes, and
      // load_skill_dir then falls back to the folder's name.
      auto text = read_text(value);
      if (!text) return std::unexpected(text.error());
      out.name = std::move(*text);
      return {};
    }
    case kDescription:
      return assign_text(out.description);
    case kLicense:
      return assign_text(out.license);
    case kMetadata: {
      // Null as the whole value leaves the field absent, while a null further inside is kept as
      // JSON null by the converter.
      if (!value.IsSequence() && !value.IsMap() && node_kind(value) == ScalarKind::Null) {
        out.metadata.reset();
        return {};
      }
      auto json = MetadataConverter().convert(value);
      if (!json) return std::unexpected(json.error());
      out.metadata = tarsk::base::json::JsonBox(std::move(*json));
      return {};
    }
    case kArgumentHint:
      return assign_text(out.argument_hint);
    case kWhenToUse:
      return assign_text(out.when_to_use);
    case kDisableModelInvocation: {
      auto flag = read_flag(value);
      if (!flag) return std::unexpected(flag.error());
      out.disable_model_invocation = *flag;
      return {};
    }
    case kUserInvocable: {
      auto flag = read_flag(value);
      if (!flag) return std::unexpected(flag.error());
      out.user_invocable = *flag;
      return {};
    }
    case kAllowedTools: {
      auto tools = read_allowed_tools(value);
      if (!tools) return std::unexpected(tools.error());
      out.allowed_tools = std::move(*tools);
      return {};
    }
    case kContext:
      return assign_text(out.context);
    case kAgent:
      return assign_text(out.agent);
  }
  return {};
}

std::expected<SkillMetadata, ReadFailure> read_metadata(const YAML::Node& root) {
  // Front matter that holds only a YAML comment loads as null and is refused here, before any key
  // is looked for.
  if (!root.IsMap()) return std::unexpected(invalid_type(root, "struct SkillMetadata"));
  SkillMetadata out;
  bool seen[kFieldCount] = {};
  // The pairs are walked as written, so a repeated key is seen twice.
  for (auto it = root.begin(); it != root.end(); ++it) {
    // A key that is not a scalar cannot match a name and is passed over like an unknown one.
    if (!it->first.IsScalar()) continue;
    const std::string& key = it->first.Scalar();
    // Ends at kFieldCount when no name matches exactly; the value of such a key is then never
    // read, whatever its type.
    std::size_t field = 0;
    while (field < kFieldCount && kFieldNames[field] != key) ++field;
    if (field == kFieldCount) continue;
    // Tested before the value is read, and reported at the second key, even when both values are
    // equal.
    if (seen[field])
      return std::unexpected(ReadFailure{"duplicate field `" + key + "`", it->first.Mark()});
    seen[field] = true;
    auto read = read_field(out, field, it->second);
    if (!read) return std::unexpected(read.error());
  }
  // An empty `out.name` would not prove the key missing, since `name: ''` gives the same; `seen`
  // tells them apart. No node exists to point at, so there is no position.
  if (!seen[kName]) return std::unexpected(ReadFailure{"missing field `name`", std::nullopt});
  return out;
}

bool is_line_break(char c) { return c == '\n' || c == '\r'; }

// Removes the whole run, so blank lines before the body vanish, but a space or tab ends the run
// and is kept.
std::string_view skip_line_breaks(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_line_break(text[i])) ++i;
  return text.substr(i);
}

// Also stops at bytes that do not decode. A byte order mark is not white space, so it is left in
// place and the delimiter test fails on it.
std::string_view skip_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto decoded = unicode::decode_utf8(text, pos);
    if (!decoded.valid() || !unicode::is_white_space(decoded.code_point)) break;
    pos += decoded.length;
  }
  return text.substr(pos);
}

// The folder's last component, ignoring trailing separators and "."; none
// for "..", a root or an empty path.
std::optional<std::string> folder_name(const std::filesystem::path& dir) {
  // Works on the text of the path alone and resolves nothing: "a/b/" and "a/b/." give "b", while
  // "a/.." ends on ".." and gives none.
  std::optional<std::string> last;
  for (const auto& part : dir.relative_path()) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    last = text;
  }
  if (!last || *last == "..") return std::nullopt;
  return path_text(*last);
}

}  // namespace

std::string_view skill_source_label(SkillSource source) {
  switch (source) {
    case SkillSource::Tarsk:
      return "tarsk";
    case SkillSource::Codex:
      return "codex";
    case SkillSource::Claude:
      return "claude";
    case SkillSource::Agents:
      return "agents";
    case SkillSource::Project:
      return "project";
  }
  return "";
}

std::string path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  // Text that is already valid is returned byte for byte; only damaged paths go through the loop.
  if (unicode::validate_utf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto decoded = unicode::decode_utf8(bytes, pos);
    if (decoded.valid())
      out.append(bytes, pos, decoded.length);
    else
      unicode::append_utf8(out, unicode::kReplacementCharacter);
    // Each invalid sequence yields one replacement character, and the position moves past as many
    // bytes as the decoder reports.
    pos += decoded.length;
  }
  return out;
}

std::string os_error_text(int error_number) {
  // The category's message is thread-safe (strerror is not).
  return std::system_category().message(error_number) + " (os error " +
         std::to_string(error_number) + ")";
}

std::variant<ParsedSkillMd, SkillScanError> parse_skill_md(std::string_view text) {
  std::string_view rest = skip_white_space(text);
  if (!rest.starts_with("---")) return parse_failure("SKILL.md is missing YAML frontmatter");
  rest = skip_line_breaks(rest.substr(3));
  // The break is part of the search, so hyphens within a line do not close the front matter. In
  // "---\n---\n" the first break is already gone, so no closing delimiter is found.
  std::size_t close = rest.find("\n---");
  if (close == std::string_view::npos)
    return parse_failure("SKILL.md is missing a closing frontmatter delimiter");
  // A line feed after the front matter lets it end in a carriage return; it
  // changes no line number.
  std::string front_matter(rest.substr(0, close));
  front_matter += '\n';
  ParsedSkillMd parsed;
  // Skips the break and three hyphens. The rest of that line is not checked: after "-----" the
  // body begins with "--".
  parsed.body = std::string(skip_line_breaks(rest.substr(close + 4)));

  YAML::Node root;
  try {
    root = YAML::Load(front_matter);
  } catch (const YAML::Exception& e) {
    // A null mark is dropped, so the error has no position. e.msg is the bare message; what()
    // would put the position into the text as well.
    std::optional<YAML::Mark> mark;
    if (!e.mark.is_null()) mark = e.mark;
    return parse_failure(e.msg, mark);
  }
  try {
    auto metadata = read_metadata(root);
    if (!metadata) return parse_failure(metadata.error().message, metadata.error().mark);
    parsed.metadata = std::move(*metadata);
  } catch (const YAML::Exception& e) {
    // The node API throws only for misuse; kept as a scan error all the same.
    return parse_failure(e.msg);
  }
  return parsed;
}

SkillDirOutcome load_skill_dir(const std::filesystem::path& dir, SkillSource source) {
  std::filesystem::path file = dir / "SKILL.md";
  struct stat info;
  // Any failure of stat counts as no skill, including a dangling link or a folder that may not be
  // searched.
  if (::stat(file.c_str(), &info) != 0) return NotASkill{};

  auto unreadable = [&](std::string message) {
    SkillScanError error;
    error.path = file;
    error.message = std::move(message);
    error.code = std::string(kScanUnreadable);
    return error;
  };
  std::string text;
  // Non-blocking, so that a pipe named SKILL.md cannot stall discovery; only
  // regular files (and folders, which fail to read) are read, and only up to
  // a bound, so that a link to a device cannot exhaust memory.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return unreadable(os_error_text(errno));
  // Asks the open descriptor, not the path, so the type tested belongs to the file that is read
  // even if the path was replaced after the first stat.
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || (!S_ISREG(opened.st_mode) && !S_ISDIR(opened.st_mode))) {
    ::close(fd);
    return unreadable("SKILL.md is not a regular file");
  }
  char chunk[65536];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    // A signal came before any byte arrived, so the read is repeated without loss.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first, because close may change errno.
      int error_number = errno;
      ::close(fd);
      return unreadable(os_error_text(error_number));
    }
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
    // Tested after each chunk, so at most 65536 bytes beyond the limit are held. A file of exactly
    // 4194304 bytes passes.
    if (text.size() > kMaxSkillFileBytes) {
      ::close(fd);
      return unreadable("SKILL.md is larger than " + std::to_string(kMaxSkillFileBytes) + " bytes");
    }
  }
  ::close(fd);
  if (auto valid = unicode::validate_utf8(text); !valid)
    return unreadable("stream did not contain valid UTF-8: " + valid.error().message());

  auto parsed = parse_skill_md(text);
  if (auto* error = std::get_if<SkillScanError>(&parsed)) {
    error->path = file;
    return std::move(*error);
  }
  auto& skill_md = std::get<ParsedSkillMd>(parsed);
  LoadedSkill skill;
  if (!skill_md.metadata.name.empty()) {
    // Copied, not moved, because the metadata is handed over whole below and keeps its own name.
    skill.name = skill_md.metadata.name;
  } else if (auto name = folder_name(dir)) {
    skill.name = std::move(*name);
  } else {
    SkillScanError error = parse_failure("Skill directory name is missing");
    error.path = file;
    return error;
  }
  // `file` is needed by the error branches above, so it can be given away only here.
  skill.path = std::move(file);
  skill.metadata = std::move(skill_md.metadata);
  skill.body = std::move(skill_md.body);
  skill.source = source;
  return skill;
}

}  // namespace cadrel
