#include "core/repo/cli_config/jsonc.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/json/compare.hpp"
#include "base/json/locate.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/json/value.hpp"

namespace tarsk::core::cli_config {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ---- the structure of a stripped text (valid JSON: the strict reader has
// read it), with the offsets an edit needs

struct ObjectSpan;

struct MemberSpan {
  std::string key;
  std::size_t key_begin = 0;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
  std::optional<std::size_t> comma;    // the comma that separates it from the next member
  std::unique_ptr<ObjectSpan> object;  // when the value is an object
  // The last member of its object with this key: the one a reader keeps (an
  // earlier one of the same key is read past).
  bool live = true;
  bool repeated = false;  // another member of its object has the same key
};

struct ObjectSpan {
  std::size_t open = 0;   // '{'
  std::size_t close = 0;  // '}'
  std::vector<MemberSpan> members;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t skip_space(std::size_t at) const {
    while (at < text_.size() && is_space(text_[at])) ++at;
    return at;
  }

  // The end of the string that opens at `at`.
  std::size_t string_end(std::size_t at) const {
    for (std::size_t i = at + 1; i < text_.size(); ++i) {
      if (text_[i] == '\\') {
        ++i;
      } else if (text_[i] == '"') {
        return i + 1;
      }
    }
    return text_.size();
  }

  // The end of the value that begins at `at`; objects are recorded in
  // `object` when it is given.
  std::size_t value_end(std::size_t at, std::unique_ptr<ObjectSpan>* object) const {
    if (at >= text_.size()) return at;
    const char c = text_[at];
    if (c == '"') return string_end(at);
    if (c == '{') {
      auto span = std::make_unique<ObjectSpan>();
      const std::size_t end = scan_object(at, *span);
      if (object != nullptr) *object = std::move(span);
      return end;
    }
    if (c == '[') {
      std::size_t i = skip_space(at + 1);
      if (i < text_.size() && text_[i] == ']') return i + 1;
      while (i < text_.size()) {
        i = skip_space(value_end(skip_space(i), nullptr));
        if (i >= text_.size()) return i;
        if (text_[i] == ']') return i + 1;
        ++i;  // ','
      }
      return i;
    }
    std::size_t i = at;
    while (i < text_.size() && !is_space(text_[i]) && text_[i] != ',' && text_[i] != '}' &&
           text_[i] != ']')
      ++i;
    return i;
  }

  std::size_t scan_object(std::size_t open, ObjectSpan& span) const {
    span.open = open;
    std::size_t i = skip_space(open + 1);
    while (i < text_.size() && text_[i] == '"') {
      MemberSpan member;
      member.key_begin = i;
      const std::size_t key_end = string_end(i);
      auto key = base::json::parse(text_.substr(i, key_end - i));
      if (key && key->is_string()) member.key = key->get<std::string>();
      i = skip_space(key_end) + 1;  // ':'
      member.value_begin = skip_space(i);
      member.value_end = value_end(member.value_begin, &member.object);
      i = skip_space(member.value_end);
      if (i < text_.size() && text_[i] == ',') {
        member.comma = i;
        i = skip_space(i + 1);
      }
      span.members.push_back(std::move(member));
    }
    std::map<std::string_view, std::size_t> count;
    for (auto member = span.members.rbegin(); member != span.members.rend(); ++member)
      member->live = ++count[member->key] == 1;
    for (MemberSpan& member : span.members) member.repeated = count[member.key] > 1;
    span.close = i;
    return std::min(i + 1, text_.size());
  }

 private:
  std::string_view text_;
};

// ---- edits over the original text, at the offsets of the stripped one

struct Edit {
  std::size_t at;
  std::size_t erase;
  std::string insert;
  std::size_t order = 0;  // among edits at the same offset, the earlier comes first
};

class Splicer {
 public:
  Splicer(std::string_view text, const StrippedJsonc& stripped)
      : text_(text),
        stripped_(stripped.text),
        trailing_(stripped.trailing_commas.begin(), stripped.trailing_commas.end()),
        comments_(stripped.comments.begin(), stripped.comments.end()) {
    unit_ = detect_unit();
    if (stripped_.find("\r\n") != std::string_view::npos) newline_ = "\r\n";
  }

  // Edits the object of `span` from `before` (its members as a reader keeps
  // them) to `after`. Only the live member of a repeated key is edited; the
  // ones a reader reads past keep their text.
  void edit_object(const ObjectSpan& span, const Json& before, const Json& after) {
    if (base::json::same_members(before, after)) return;
    std::set<std::string> seen;
    std::vector<const MemberSpan*> kept;
    for (const MemberSpan& member : span.members) {
      seen.insert(member.key);
      if (!member.live) continue;
      const auto found = after.find(member.key);
      if (found == after.end()) continue;
      kept.push_back(&member);
      const auto old = before.find(member.key);
      if (old != before.end() && base::json::same_members(*old, *found)) continue;
      if (member.object && old != before.end() && old->is_object() && found->is_object()) {
        edit_object(*member.object, *old, *found);
      } else {
        replace_value(member, *found, member_indent(span, member.key_begin));
      }
    }
    std::vector<std::pair<std::string, const Json*>> added;
    for (auto it = after.begin(); it != after.end(); ++it)
      if (!seen.contains(it.key())) added.emplace_back(it.key(), &*it);

    remove_runs(span, after);
    const MemberSpan* last = kept.empty() ? nullptr : kept.back();
    const bool last_is_last_in_text = last != nullptr && last == &span.members.back();
    if (!added.empty()) add_members(span, last, last_is_last_in_text, added);
  }

  // Why the edit cannot be made in the text, when an edit found it.
  const std::optional<std::string>& refusal() const { return refusal_; }

  std::string apply() {
    for (std::size_t i = 0; i < edits_.size(); ++i) edits_[i].order = i;
    // From the end of the text back; at one offset the erasing edit first,
    // then the insertions, the last made first so that they read in the
    // order they were made.
    std::sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) {
      if (a.at != b.at) return a.at > b.at;
      if ((a.erase > 0) != (b.erase > 0)) return a.erase > 0;
      return a.order > b.order;
    });
    std::string out(text_);
    std::size_t limit = out.size();
    for (const Edit& edit : edits_) {
      // Overlapping edits cannot be applied together; the caller's check
      // then refuses the edit.
      if (edit.at + edit.erase > limit) return std::string();
      out.replace(edit.at, edit.erase, edit.insert);
      limit = edit.at;
    }
    return out;
  }

 private:
  void refuse(std::string reason) {
    if (!refusal_) refusal_ = std::move(reason);
  }

  bool multi_line(const ObjectSpan& span) const {
    if (stripped_.substr(span.open, span.close - span.open).find('\n') != std::string_view::npos)
      return true;
    // An empty object takes the layout of the whole file.
    return span.members.empty() && stripped_.find('\n') != std::string_view::npos;
  }

  std::size_t line_start(std::size_t at) const {
    const std::size_t feed = stripped_.rfind('\n', at == 0 ? 0 : at - 1);
    return at == 0 || feed == std::string_view::npos ? 0 : feed + 1;
  }

  // White space in the file itself (not a comment turned into spaces).
  bool blank_at(std::size_t at) const { return text_[at] == ' ' || text_[at] == '\t'; }

  // The white space that begins the line holding `at`.
  std::string line_indent(std::size_t at) const {
    std::size_t i = line_start(at);
    const std::size_t begin = i;
    while (i < text_.size() && blank_at(i)) ++i;
    return std::string(text_.substr(begin, i - begin));
  }

  // Whether only white space stands between the start of its line and `at`.
  bool first_on_line(std::size_t at) const {
    for (std::size_t i = line_start(at); i < at; ++i)
      if (!blank_at(i)) return false;
    return true;
  }

  // The comment that begins at `at`, if one does: its end.
  std::optional<std::size_t> comment_at(std::size_t at) const {
    const auto found = comments_.find(at);
    if (found == comments_.end()) return std::nullopt;
    return found->second;
  }
  // Whether `at` lies inside a comment (its first byte included).
  bool inside_comment(std::size_t at) const {
    auto after = comments_.upper_bound(at);
    if (after == comments_.begin()) return false;
    --after;
    return at < after->second;
  }
  bool comment_within(std::size_t begin, std::size_t end) const {
    const auto found = comments_.lower_bound(begin);
    return found != comments_.end() && found->first < end;
  }

  std::string detect_unit() const {
    // The indent of the first line that begins with white space and then
    // a key.
    std::size_t at = 0;
    while ((at = stripped_.find('\n', at)) != std::string_view::npos) {
      ++at;
      std::size_t i = at;
      while (i < text_.size() && blank_at(i)) ++i;
      if (i > at && i < text_.size() && text_[i] == '"')
        return std::string(text_.substr(at, i - at));
    }
    return "  ";
  }

  std::string member_indent(const ObjectSpan& span, std::size_t key_begin) const {
    if (first_on_line(key_begin)) return line_indent(key_begin);
    return line_indent(span.open) + unit_;
  }

  // The indent of the members of `span`.
  std::string members_indent(const ObjectSpan& span) const {
    if (!span.members.empty()) return member_indent(span, span.members.front().key_begin);
    return line_indent(span.open) + unit_;
  }

  // A value written over lines: nested `unit_` deeper per level, each line
  // after the first beginning with `indent`. A file indented with tabs
  // gets tabs.
  std::string render(const Json& value, const std::string& indent, bool lines) const {
    if (!lines) return one_line(value);
    const bool tabs = unit_.find_first_not_of('\t') == std::string::npos;
    const std::string text =
        base::json::pretty(value, tabs ? 1 : static_cast<unsigned>(unit_.size()));
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
      if (text[i] != '\n') {
        out += text[i++];
        continue;
      }
      ++i;
      out += newline_;
      out += indent;
      if (!tabs) continue;
      std::size_t depth = 0;
      while (i < text.size() && text[i] == ' ') {
        ++depth;
        ++i;
      }
      for (std::size_t level = 0; level < depth; ++level) out += unit_;
    }
    return out;
  }

  static std::string one_line(const Json& value) {
    if (value.is_object()) {
      if (value.empty()) return "{}";
      std::string out = "{";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        out += first ? "" : ", ";
        first = false;
        out += base::json::compact_string(it.key()) + ": " + one_line(*it);
      }
      return out + "}";
    }
    if (value.is_array()) {
      if (value.empty()) return "[]";
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + one_line(value[i]);
      return out + "]";
    }
    return base::json::compact(value);
  }

  static std::string key_text(const std::string& key) { return base::json::compact_string(key); }

  // A member's value written anew in its place. A comment inside the old
  // value would go with it: the edit is refused instead.
  void replace_value(const MemberSpan& member, const Json& value, const std::string& indent) {
    if (comment_within(member.value_begin, member.value_end))
      refuse("a comment inside the value of " + key_text(member.key) + " would be lost");
    const bool lines = stripped_.find('\n') != std::string_view::npos;
    edits_.push_back(
        {member.value_begin, member.value_end - member.value_begin, render(value, indent, lines)});
  }

  bool trailing_comma_after(const MemberSpan& member, std::size_t close) const {
    for (std::size_t i = member.value_end; i < close; ++i)
      if (trailing_.contains(i)) return true;
    return false;
  }

  // Skips spaces, tabs and the commas that end an object from `at`.
  std::size_t skip_blanks(std::size_t at) const {
    while (at < text_.size() && (blank_at(at) || trailing_.contains(at))) ++at;
    return at;
  }

  // From `at`, past blanks and the comments that begin on its line (a
  // comment over lines included), to the end of the line they end on: the
  // line feed (or the carriage return before it), or none when something
  // else comes first. What is passed belongs to what stands before `at`.
  std::optional<std::size_t> line_end_after(std::size_t at) const {
    at = skip_blanks(at);
    while (const auto end = comment_at(at)) at = skip_blanks(*end);
    if (at + 1 < text_.size() && text_[at] == '\r' && text_[at + 1] == '\n') return at;
    if (at < text_.size() && text_[at] == '\n') return at;
    return std::nullopt;
  }
  static std::size_t past_line_end(std::string_view text, std::size_t line_end) {
    return line_end + (text[line_end] == '\r' ? 2 : 1);
  }

  // Whether the line [begin, end) holds nothing but blanks in the file.
  bool blank_line(std::size_t begin, std::size_t end) const {
    for (std::size_t i = begin; i < end; ++i)
      if (!blank_at(i) && text_[i] != '\r' && text_[i] != '\n') return false;
    return true;
  }

  // The start of the comment lines right above the line of `member` that
  // are its own: those after what ends the line of the token before it
  // (`previous_end`, a comma or the object's brace) and after the last blank
  // line there; the member's line start when there are none.
  std::size_t leading_comments_start(const MemberSpan& member, std::size_t previous_end) const {
    const std::size_t own_line = line_start(member.key_begin);
    const auto previous_line_end = line_end_after(previous_end);
    if (!previous_line_end) return own_line;
    std::size_t begin = past_line_end(text_, *previous_line_end);
    if (begin >= own_line) return own_line;
    // Only comments and white space lie between: a blank line parts the
    // comments above it from the member.
    for (std::size_t line = begin; line < own_line;) {
      std::size_t next = stripped_.find('\n', line);
      next = next == std::string_view::npos || next >= own_line ? own_line : next + 1;
      if (blank_line(line, next) && !inside_comment(line)) begin = next;
      line = next;
    }
    return begin;
  }

  // Takes out the members of `span` that `after` lacks, each run of them
  // in one piece: on lines of their own, their lines with the comment lines
  // above that are theirs and the comments that follow on their last line;
  // sharing a line, the members with the separator before them (or, at the
  // start of the object, after them). A member a reader reads past stays.
  void remove_runs(const ObjectSpan& span, const Json& after) {
    const auto& members = span.members;
    const std::size_t n = members.size();
    const auto gone = [&](std::size_t k) {
      return members[k].live && !after.contains(members[k].key);
    };
    for (std::size_t i = 0; i < n; ++i) {
      if (!gone(i)) continue;
      std::size_t j = i;
      while (j + 1 < n && gone(j + 1)) ++j;
      // An earlier member of the key would be read in its place.
      for (std::size_t k = i; k <= j; ++k)
        if (members[k].repeated) refuse(key_text(members[k].key) + " is repeated in its object");
      const bool at_end = j + 1 == n;
      // The comma that ended the object after the last member removed, when
      // it stands after what goes (on a line of its own, say): with nothing
      // left before it, or a separator of the member before left to end the
      // object, it goes too; before members added it ends them instead.
      const auto orphan_comma = [&](std::size_t removed_end) {
        if (!at_end || adds_members(span, after)) return;
        const auto comma = comma_after(members[j], span.close);
        if (comma && *comma >= removed_end) edits_.push_back({*comma, 1, ""});
      };
      if (first_on_line(members[i].key_begin)) {
        const std::size_t previous_end =
            i > 0 ? (members[i - 1].comma ? *members[i - 1].comma + 1 : members[i - 1].value_end)
                  : span.open + 1;
        const std::size_t begin = leading_comments_start(members[i], previous_end);
        const std::size_t last_token =
            members[j].comma ? *members[j].comma + 1 : members[j].value_end;
        std::size_t end = skip_blanks(last_token);
        if (const auto line_end = line_end_after(last_token)) end = past_line_end(text_, *line_end);
        edits_.push_back({begin, end - begin, ""});
        orphan_comma(end);
        // The member before is now the last: its separator goes, unless the
        // file ended its objects with a comma.
        if (at_end && i > 0 && members[i - 1].comma &&
            !trailing_comma_after(members[j], span.close) && !adds_members(span, after))
          edits_.push_back({*members[i - 1].comma, 1, ""});
      } else if (i > 0) {
        edits_.push_back(
            {members[i - 1].value_end, members[j].value_end - members[i - 1].value_end, ""});
      } else if (!at_end) {
        edits_.push_back(
            {members[i].key_begin, members[j + 1].key_begin - members[i].key_begin, ""});
      } else {
        const std::size_t end = skip_blanks(members[j].value_end);
        edits_.push_back({members[i].key_begin, end - members[i].key_begin, ""});
        orphan_comma(end);
      }
      i = j;
    }
  }

  static bool adds_members(const ObjectSpan& span, const Json& after) {
    std::set<std::string> keys;
    for (const MemberSpan& member : span.members) keys.insert(member.key);
    for (auto it = after.begin(); it != after.end(); ++it)
      if (!keys.contains(it.key())) return true;
    return false;
  }

  // The comma the file has after `member`, a separator or one ending the
  // object, if any.
  std::optional<std::size_t> comma_after(const MemberSpan& member, std::size_t limit) const {
    if (member.comma) return member.comma;
    for (std::size_t i = member.value_end; i < limit; ++i)
      if (trailing_.contains(i)) return i;
    return std::nullopt;
  }

  // Past the blanks and comments from `at`.
  std::size_t past_comments(std::size_t at) const {
    at = skip_blanks(at);
    while (const auto end = comment_at(at)) at = skip_blanks(*end);
    return at;
  }
  // Back over the blanks before `at`.
  std::size_t back_over_blanks(std::size_t at, std::size_t floor) const {
    while (at > floor && blank_at(at - 1)) --at;
    return at;
  }

  void add_members(const ObjectSpan& span, const MemberSpan* last, bool last_is_last_in_text,
                   const std::vector<std::pair<std::string, const Json*>>& added) {
    const bool lines = multi_line(span);
    const std::string indent = members_indent(span);
    const auto member_text = [&](const std::pair<std::string, const Json*>& member) {
      return key_text(member.first) + ": " + render(*member.second, indent, lines);
    };
    if (!lines) {
      // {"a": 1} -> {"a": 1, "k": v}; {} -> {"k": v}. A comment after the
      // last member stays with it, before the new ones.
      std::string text;
      for (const auto& member : added) text += (text.empty() ? "" : ", ") + member_text(member);
      if (last == nullptr) {
        edits_.push_back({span.close, 0, text});
        return;
      }
      const auto comma = comma_after(*last, span.close);
      if (comma && last_is_last_in_text) {
        edits_.push_back(
            {back_over_blanks(past_comments(*comma + 1), *comma + 1), 0, " " + text + ","});
      } else if (comma) {
        edits_.push_back({back_over_blanks(past_comments(*comma + 1), *comma + 1), 0, " " + text});
      } else {
        edits_.push_back(
            {back_over_blanks(past_comments(last->value_end), last->value_end), 0, ", " + text});
      }
      return;
    }
    // Each added member on a line of its own, after the last one's line
    // (its comments stay with it), before the closing brace.
    std::optional<std::size_t> comma;
    std::size_t after = span.open + 1;
    bool keep_trailing = false;
    if (last != nullptr) {
      comma = comma_after(*last, span.close);
      keep_trailing = comma && last_is_last_in_text;
      if (!comma) edits_.push_back({last->value_end, 0, ","});
      after = comma ? *comma + 1 : last->value_end;
      // The end of that line (after the comments on it), unless something
      // else comes first.
      if (const auto line_end = line_end_after(after); line_end && *line_end < span.close)
        after = *line_end;
    }
    std::string text;
    for (std::size_t i = 0; i < added.size(); ++i) {
      text += newline_ + indent + member_text(added[i]);
      if (i + 1 < added.size() || keep_trailing) text += ",";
    }
    if (!first_on_line(span.close) &&
        (last == nullptr ||
         stripped_.substr(after, span.close - after).find('\n') == std::string_view::npos))
      text += newline_ + line_indent(span.open);
    edits_.push_back({after, 0, text});
  }

  std::string_view text_;
  std::string_view stripped_;
  std::set<std::size_t> trailing_;
  std::map<std::size_t, std::size_t> comments_;  // begin -> end
  std::string unit_;
  std::string newline_ = "\n";
  std::vector<Edit> edits_;
  std::optional<std::string> refusal_;
};

// JSON.parse's reading of a repeated key, which every tool here follows:
// the member keeps the place of its first occurrence and the value of its
// last.
void keep_last_of_repeated_keys(Json& value) {
  if (value.is_array()) {
    for (Json& element : value) keep_last_of_repeated_keys(element);
    return;
  }
  auto* members = value.get_ptr<Json::object_t*>();
  if (members == nullptr) return;
  using Members = std::vector<std::pair<const std::string, Json>>;
  Members& list = *members;
  std::set<std::string_view> keys;
  bool repeated = false;
  for (const auto& member : list) repeated = !keys.insert(member.first).second || repeated;
  if (repeated) {
    Members folded;
    std::map<std::string_view, std::size_t> place;
    for (auto& member : list) {
      const auto [at, added] = place.emplace(member.first, folded.size());
      if (added) {
        folded.emplace_back(member.first, std::move(member.second));
      } else {
        folded[at->second].second = std::move(member.second);
      }
    }
    // The views in `place` name the old keys: drop them before the swap.
    place.clear();
    list.swap(folded);
  }
  for (auto& member : list) keep_last_of_repeated_keys(member.second);
}

}  // namespace

JsonDialect json_dialect_of(CliTool tool) {
  switch (tool) {
    case CliTool::ClaudeCode:
    case CliTool::Codex:
      return JsonDialect::Strict;
    case CliTool::Gemini:
      return JsonDialect::Comments;
    case CliTool::OpenCode:
    case CliTool::Cursor:
      break;
  }
  return JsonDialect::CommentsAndClosingCommas;
}

base::json::ReadResult<StrippedJsonc> strip_jsonc(std::string_view text, JsonDialect dialect) {
  constexpr std::string_view kTakesNone = " (this file takes none)";
  StrippedJsonc out;
  out.text.assign(text);
  std::string& s = out.text;
  // The last comma met outside strings and comments, and whether anything
  // but white space and comments followed it.
  constexpr std::size_t kNone = std::string::npos;
  std::size_t comma = kNone;
  char previous = 0;  // the last character outside strings, comments and white space
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      comma = kNone;
      previous = '"';
      for (++i; i < s.size() && s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
      continue;
    }
    if (c == '/') {
      const bool opens = i + 1 < s.size() && (s[i + 1] == '/' || s[i + 1] == '*');
      if (opens && dialect == JsonDialect::Strict) {
        return std::unexpected(base::json::ReadError{
            "a comment" + base::json::line_column_text(text, i) + std::string(kTakesNone)});
      }
      if (i + 1 < s.size() && s[i + 1] == '/') {
        // To the end of the line; a CRLF line keeps its carriage return.
        const std::size_t begin = i;
        while (i < s.size() && s[i] != '\n' &&
               !(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n'))
          s[i++] = ' ';
        out.comments.emplace_back(begin, i);
        --i;
        continue;
      }
      if (i + 1 < s.size() && s[i + 1] == '*') {
        const std::size_t close = s.find("*/", i + 2);
        if (close == std::string::npos) {
          return std::unexpected(base::json::ReadError{
              "comment not closed (it opens" + base::json::line_column_text(text, i) + ")"});
        }
        for (std::size_t j = i; j < close + 2; ++j)
          if (s[j] != '\n' && s[j] != '\r') s[j] = ' ';
        out.comments.emplace_back(i, close + 2);
        i = close + 1;
        continue;
      }
      return std::unexpected(base::json::ReadError{"'/' that opens no comment" +
                                                   base::json::line_column_text(text, i)});
    }
    // The strict reader would end its text at a NUL byte; the tools refuse
    // the file.
    if (c == '\0')
      return std::unexpected(
          base::json::ReadError{"a NUL byte" + base::json::line_column_text(text, i)});
    if (is_space(c)) continue;
    if ((c == '}' || c == ']') && comma != kNone) {
      if (dialect != JsonDialect::CommentsAndClosingCommas) {
        return std::unexpected(base::json::ReadError{"a comma before a closing bracket" +
                                                     base::json::line_column_text(text, comma) +
                                                     std::string(kTakesNone)});
      }
      s[comma] = ' ';
      out.trailing_commas.push_back(comma);
    }
    comma = kNone;
    // Only a comma after a value can end an object or array: "[,]" stays
    // for the strict reader to refuse.
    if (c == ',' && previous != '{' && previous != '[' && previous != ',') comma = i;
    previous = c;
  }
  return out;
}

base::json::ReadResult<Json> parse_jsonc(std::string_view text, JsonDialect dialect) {
  auto stripped = strip_jsonc(text, dialect);
  if (!stripped) return std::unexpected(stripped.error());
  auto value = base::json::parse(stripped->text);
  if (value) keep_last_of_repeated_keys(*value);
  return value;
}

base::json::ReadResult<std::string> splice_jsonc(std::string_view text, const Json& value,
                                                 JsonDialect dialect) {
  const auto refused = [](std::string reason) {
    return std::unexpected(base::json::ReadError{std::move(reason)});
  };
  auto stripped = strip_jsonc(text, dialect);
  if (!stripped) return std::unexpected(stripped.error());
  auto before = base::json::parse(stripped->text);
  if (!before) return std::unexpected(before.error());
  if (!before->is_object() || !value.is_object()) return refused("it holds no JSON object");
  keep_last_of_repeated_keys(*before);
  Scanner scanner(stripped->text);
  // A byte order mark before the root stays where it is.
  std::size_t open = 0;
  if (stripped->text.starts_with("\xEF\xBB\xBF")) open = 3;
  open = scanner.skip_space(open);
  if (open >= stripped->text.size() || stripped->text[open] != '{')
    return refused("it holds no JSON object");
  ObjectSpan root;
  scanner.scan_object(open, root);
  Splicer splicer(text, *stripped);
  splicer.edit_object(root, *before, value);
  if (splicer.refusal()) return refused(*splicer.refusal());
  std::string edited = splicer.apply();
  auto reread = parse_jsonc(edited, dialect);
  if (!reread || !base::json::same_members(*reread, value))
    return refused("the edited text would not read back as the new settings");
  return edited;
}

}  // namespace tarsk::core::cli_config
