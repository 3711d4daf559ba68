/*
 * Edits a TOML text in place while leaving the rest of it as written. toml++ reads the text into a
 * tree that answers questions about values, and an index built from the tree's source positions
 * maps key lines, headers and inline tables to byte offsets. An edit looks up a byte range in that
 * index and hands it to splice, which reads the whole new text and replaces the document only if
 * it parses. References and offsets taken from the model are therefore stale after a successful
 * edit. Operations made of several edits look things up again after each one.
 */
#include "core/repo/cli_config/toml_splice.hpp"

#include <fmt/format.h>

// The shared library's build of toml++ (what its package's usage
// requirements define; core links it without them, see core/CMakeLists.txt).
#define TOML_HEADER_ONLY 0
// Both macros have to stand before the include, since the header reads them to choose its build.
#define TOML_SHARED_LIB 1
#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/toml_text.hpp"
#include "base/unicode.hpp"

namespace tarsk::core::cli_config {
namespace {

// A document that does not read, or an edit that does not fit it.
std::unexpected<CoreError> toml_error(std::string message) {
  return std::unexpected(CoreError::validation(std::move(message)));
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Compares whole segments: `a.b` starts with `a`, but `ab` does not. A path starts with itself and
// with the empty path. The size check comes first because std::equal would otherwise read past the
// end of a shorter `path`.
bool starts_with_path(const TomlPath& path, const TomlPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Line breaks are left out on purpose of the loops that use this: skipping blanks never leaves the
// current line.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One key segment of a header, decoded: bare, "basic" or 'literal'. The
// document has been read already, so the syntax is known to be sound.
std::optional<std::string> read_key_segment(std::string_view line, std::size_t& i) {
  // On success `i` stands just after the segment, closing quote included. On failure it may have
  // moved part of the way, so callers must not go on from it.
  std::string out;
  if (i >= line.size()) return std::nullopt;
  // A literal key has no escapes, so the next quote ends it.
  if (line[i] == '\'') {
    const std::size_t close = line.find('\'', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    out = line.substr(i + 1, close - i - 1);
    i = close + 1;
    return out;
  }
  if (line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') {
      if (line[i] != '\\') {
        out += line[i++];
        continue;
      }
      if (++i >= line.size()) return std::nullopt;
      const char escape = line[i++];
      switch (escape) {
        case 'b':
          out += '\b';
          break;
        case 't':
          out += '\t';
          break;
        case 'n':
          out += '\n';
          break;
        case 'f':
          out += '\f';
          break;
        case 'r':
          out += '\r';
          break;
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case 'u':
        case 'U': {
          const std::size_t digits = escape == 'u' ? 4 : 8;
          if (i + digits > line.size()) return std::nullopt;
          char32_t code = 0;
          for (std::size_t d = 0; d < digits; ++d) {
            const char h = line[i + d];
            const int v = h >= '0' && h <= '9'   ? h - '0'
                          : h >= 'a' && h <= 'f' ? h - 'a' + 10
                          : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                 : -1;
            if (v < 0) return std::nullopt;
            code = code * 16 + static_cast<char32_t>(v);
          }
          i += digits;
          base::unicode::append_utf8(out, code);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    // The loop also stops at the end of the line; without a closing quote there is no key.
    if (i >= line.size()) return std::nullopt;
    ++i;  // the closing quote
    return out;
  }
  const std::size_t start = i;
  // The cast matters: std::isalnum is undefined for a negative char, which a byte of a UTF-8
  // sequence can be.
  while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) != 0 ||
                             line[i] == '_' || line[i] == '-'))
    ++i;
  // An empty run is no bare key, so `[]` is not taken for a header.
  if (i == start) return std::nullopt;
  return std::string(line.substr(start, i - start));
}

// The path of a header line ("[a.b]" or "[[a . 'b']]"), or none.
std::optional<std::pair<TomlPath, bool>> read_header(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  if (i >= line.size() || line[i] != '[') return std::nullopt;
  ++i;
  // Two opening brackets mean an element of an array of tables. For `[[a . 'b']]` the result is
  // the path a, b and true.
  const bool array = i < line.size() && line[i] == '[';
  if (array) ++i;
  TomlPath path;
  for (;;) {
    while (i < line.size() && is_blank(line[i])) ++i;
    auto segment = read_key_segment(line, i);
    if (!segment) return std::nullopt;
    path.push_back(std::move(*segment));
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i < line.size() && line[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  // The first closing bracket settles it; what follows on the line, a second bracket or a comment,
  // is not looked at.
  if (i >= line.size() || line[i] != ']') return std::nullopt;
  return std::pair{std::move(path), array};
}

bool is_header_array(const toml::array& array) {
  // An empty array can only have been written as a value, `a = []`, and all_of would answer true
  // for it. `a = [{ x = 1 }]` is a value as well: its elements are inline tables, while those of
  // `[[a]]` are not.
  if (array.empty()) return false;
  return std::all_of(array.begin(), array.end(), [](const toml::node& element) {
    const auto* table = element.as_table();
    return table != nullptr && !table->is_inline();
  });
}

const toml::node* find_node(const toml::table& root, const TomlPath& path) {
  // The empty path gives the root. The walk goes through tables only, so a path that leads into an
  // array of tables finds nothing. The pointer belongs to the tree searched and dies with it.
  const toml::node* node = &root;
  for (const auto& segment : path) {
    const auto* table = node->as_table();
    if (table == nullptr) return nullptr;
    node = table->get(segment);
    if (node == nullptr) return nullptr;
  }
  return node;
}

std::string render_path(const TomlPath& path, std::size_t from = 0) {
  // `from` drops the leading segments that a section header already supplies: a.b.c from 1 is
  // written `b.c`.
  std::string out;
  for (std::size_t i = from; i < path.size(); ++i) {
    if (i > from) out += '.';
    base::append_toml_key(out, path[i]);
  }
  return out;
}

}  // namespace

// The tree and the byte offsets worked out from it. Both describe one exact text, so the model is
// never patched: splice builds a new one along with the new text.
struct TomlDocument::Model {
  // A key line: `key = value`, the value possibly running over several lines.
  struct Statement {
    // The full path from the root, the section's own path included: `b.c = 1` under `[a]` has the
    // path a, b, c.
    TomlPath path;
    // Differs from key_begin by the indentation, and by the byte order mark on the first line.
    // Removing a key cuts from here, replacing its value from key_begin.
    std::size_t line_begin = 0;  // start of the key's line
    std::size_t key_begin = 0;   // first byte of the key as written
    std::size_t key_end = 0;     // after its last segment
    std::size_t value_end = 0;   // after the value
    // Lies past a comment that follows the value, so removing the statement takes that comment
    // along, while replacing up to value_end keeps it.
    std::size_t end = 0;         // after the line break that ends the value's last line
    std::size_t section = 0;     // index into the sections; 0 is the root
  };

  // The root (index 0, no header) and every [header] or [[header]] section.
  struct Section {
    TomlPath path;
    // Sections of this kind are passed over when a place for a new key is sought, as their path
    // names several tables.
    bool array = false;
    std::size_t header_begin = 0;  // start of the header line (0 for the root)
    std::size_t header_end = 0;    // after the header line's break
    std::size_t end = 0;           // start of the next header line, or the end of the text
  };

  // A member of an inline table, `key = value` between its braces.
  struct InlineEntry {
    TomlPath path;
    std::size_t key_begin = 0;
    std::size_t value_begin = 0;
    std::size_t value_end = 0;
  };
  // An inline table (`{ a = 1, b = 2 }`) that is the value of a key line
  // or of a member of another one.
  struct InlineTable {
    TomlPath path;
    std::size_t open = 0;              // '{'
    std::size_t close = 0;             // '}'
    std::vector<InlineEntry> entries;  // in text order
    // Each member written as one plain key (not a dotted one) then "=":
    // only then do the offsets describe the text an edit changes.
    bool editable = true;
  };

  toml::table root;
  // The start of line n, counted from 1, is at index n - 1. A text that ends in a line break has
  // one more, empty line at its end: "a=1\n" gives 0 and 4.
  std::vector<std::size_t> line_starts;  // byte offset of each line
  std::vector<InlineTable> inline_tables;
  std::vector<Statement> statements;  // in text order
  std::vector<Section> sections;      // in text order, the root first
  std::vector<bool> covered;          // lines inside a value that began on an earlier line
  std::string line_end = "\n";

  // The byte offset of a 1-based line and column (columns count characters).
  std::size_t offset(const std::string& text, const toml::source_position& where) const {
    // A position without a line, or one past the last line, is mapped to the end of the text
    // rather than read out of bounds.
    if (where.line == 0 || where.line > line_starts.size()) return text.size();
    std::size_t pos = line_starts[where.line - 1];
    if (where.line == 1 && std::string_view(text).substr(0, kBom.size()) == kBom)
      pos += kBom.size();
    // A column is one character but may be several bytes. In `"é" = 1` the value is at column 7;
    // the six steps before it add 1 + 2 + 1 + 1 + 1 + 1 = 7 bytes.
    for (std::size_t column = 1; column < where.column && pos < text.size(); ++column)
      pos += base::unicode::decode_utf8(text, pos).length;
    return pos;
  }
  // `line` counts from 1, so used as an index it already points at the following line. Callers
  // that count from 0 pass l + 1. After the last line comes the end of the text.
  std::size_t line_start_after(const std::string& text, std::size_t line) const {
    return line < line_starts.size() ? line_starts[line] : text.size();
  }

  // Walks the tree down to the values that have a key line. Tables made by headers or dotted keys
  // are only descended into, as they have no text of their own kind to record here. `path` is one
  // shared buffer: each push needs its pop before the next member.
  void collect(const std::string& text, const toml::table& table, TomlPath& path) {
    for (auto&& [key, node] : table) {
      path.push_back(std::string(key.str()));
      if (const auto* child = node.as_table(); child != nullptr && !child->is_inline()) {
        collect(text, *child, path);
      } else if (const auto* array = node.as_array(); array != nullptr && is_header_array(*array)) {
        // The elements of an array of tables share one path, so several statements can have the
        // same path.
        for (const auto& element : *array) collect(text, *element.as_table(), path);
      } else {
        // An inline table is recorded twice: in detail for edits of its members, and below as the
        // value of a key line.
        if (const auto* inline_table = node.as_table()) collect_inline(text, *inline_table, path);
        Statement statement;
        statement.path = path;
        const std::size_t line = key.source().begin.line;
        statement.line_begin = line >= 1 && line <= line_starts.size() ? line_starts[line - 1] : 0;
        // The key is taken from the first non-blank byte of its line, so that for `a.b = 1` the
        // range begins at `a` and the whole dotted key is kept when the value is replaced.
        statement.key_begin = statement.line_begin;
        if (line == 1 && std::string_view(text).substr(0, kBom.size()) == kBom)
          statement.key_begin += kBom.size();
        while (statement.key_begin < text.size() && is_blank(text[statement.key_begin]))
          ++statement.key_begin;
        statement.key_end = offset(text, key.source().end);
        statement.value_end = offset(text, node.source().end);
        // Uses the line on which the value ends, not the key's line, so an array over four lines
        // is covered whole.
        statement.end = line_start_after(text, node.source().end.line);
        statements.push_back(std::move(statement));
      }
      path.pop_back();
    }
  }

  void collect_inline(const std::string& text, const toml::table& table, TomlPath& path) {
    InlineTable record;
    record.path = path;
    record.open = offset(text, table.source().begin);
    const std::size_t end = offset(text, table.source().end);
    // The source range ends one byte after the closing brace. The check below confirms that both
    // offsets really hit braces before any edit may rely on them.
    record.close = end > 0 ? end - 1 : 0;
    record.editable = record.open < text.size() && text[record.open] == '{' &&
                      record.close < text.size() && text[record.close] == '}';
    for (auto&& [key, node] : table) {
      path.push_back(std::string(key.str()));
      InlineEntry entry;
      entry.path = path;
      entry.key_begin = offset(text, key.source().begin);
      entry.value_begin = offset(text, node.source().begin);
      entry.value_end = offset(text, node.source().end);
      // The key as one segment, then "=", then the value.
      std::size_t i = entry.key_begin;
      // Cut off at the value, so that reading the key cannot run into it.
      const std::string_view rest = std::string_view(text).substr(0, entry.value_begin);
      const auto segment = read_key_segment(rest, i);
      while (i < rest.size() && is_blank(rest[i])) ++i;
      // For `{ a.b = 1 }` the segment read is `a`, followed by a dot instead of "=". The table is
      // then marked as not editable, and edits in it are refused instead of cutting at wrong
      // offsets.
      if (!segment || *segment != path.back() || i >= rest.size() || rest[i] != '=')
        record.editable = false;
      record.entries.push_back(std::move(entry));
      // A nested inline table gets its own record, with its own `editable`.
      if (const auto* child = node.as_table()) collect_inline(text, *child, path);
      path.pop_back();
    }
    // The tree iterates by key, not by place. Removing and appending members both rely on
    // neighbours in this list being neighbours in the text.
    std::sort(record.entries.begin(), record.entries.end(),
              [](const InlineEntry& a, const InlineEntry& b) { return a.key_begin < b.key_begin; });
    inline_tables.push_back(std::move(record));
  }

  const InlineTable* inline_table(const TomlPath& path) const {
    for (const auto& table : inline_tables)
      if (table.path == path) return &table;
    return nullptr;
  }
  // The inline table holding the member at `path`, and the member's place.
  std::pair<const InlineTable*, std::size_t> inline_entry(const TomlPath& path) const {
    // The root is no member of anything; without this check the range below would end before it
    // begins.
    if (path.empty()) return {nullptr, 0};
    const InlineTable* table = inline_table(TomlPath(path.begin(), path.end() - 1));
    if (table == nullptr) return {nullptr, 0};
    for (std::size_t i = 0; i < table->entries.size(); ++i)
      if (table->entries[i].path == path) return {table, i};
    return {nullptr, 0};
  }

  // The steps build on each other: offsets need line_starts, covered lines need the statements,
  // headers need the covered lines, and the section numbers need both lists in text order. It
  // appends without clearing, so it runs once on a fresh model.
  void index(const std::string& text) {
    line_starts.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') line_starts.push_back(i + 1);
    // The first line break decides for the lines added later; the existing ones are not changed.
    if (const auto first = text.find('\n');
        first != std::string::npos && first > 0 && text[first - 1] == '\r')
      line_end = "\r\n";

    TomlPath path;
    collect(text, root, path);
    std::sort(statements.begin(), statements.end(),
              [](const Statement& a, const Statement& b) { return a.key_begin < b.key_begin; });

    // Lines inside a value that runs over several lines are not headers.
    covered.assign(line_starts.size(), false);
    // Inside an array over several lines, a line such as `["x"],` would otherwise pass read_header
    // as a table named x and split the section there.
    for (const auto& statement : statements) {
      const auto first = static_cast<std::size_t>(
          std::upper_bound(line_starts.begin(), line_starts.end(), statement.line_begin) -
          line_starts.begin());  // the index after the statement's own line
      for (std::size_t l = first; l < line_starts.size() && line_starts[l] < statement.end; ++l)
        covered[l] = true;
    }
    sections.push_back(Section{});
    for (std::size_t l = 0; l < line_starts.size(); ++l) {
      if (covered[l]) continue;
      const std::size_t begin = line_starts[l];
      const std::size_t end = line_start_after(text, l + 1);
      auto header = read_header(std::string_view(text).substr(begin, end - begin));
      if (!header) continue;
      // A header closes the section before it. The new section runs to the end of the text until
      // another header shortens it.
      sections.back().end = begin;
      sections.push_back(Section{.path = std::move(header->first),
                                 .array = header->second,
                                 .header_begin = begin,
                                 .header_end = end,
                                 .end = text.size()});
    }
    // With no header the loop above never set the root's end.
    if (sections.size() == 1) sections.front().end = text.size();
    std::size_t current = 0;
    // Both lists are in text order, so one forward walk is enough: a statement belongs to the last
    // header that begins at or before its line.
    for (auto& statement : statements) {
      while (current + 1 < sections.size() &&
             sections[current + 1].header_begin <= statement.line_begin)
        ++current;
      statement.section = current;
    }
  }
};

TomlDocument::TomlDocument(std::string text, std::unique_ptr<Model> model)
    : text_(std::move(text)), model_(std::move(model)) {}
// Defaulted here, where Model is a complete type: the unique_ptr has to see it whole to delete it.
TomlDocument::TomlDocument(TomlDocument&&) noexcept = default;
TomlDocument& TomlDocument::operator=(TomlDocument&&) noexcept = default;
TomlDocument::~TomlDocument() = default;

Result<TomlDocument> TomlDocument::parse(std::string text) {
  auto model = std::make_unique<Model>();
  try {
    model->root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return toml_error(fmt::format("{} at line {}, column {}", error.description(),
                                  error.source().begin.line, error.source().begin.column));
  }
  // The index holds offsets, not pointers into the string, so moving the text afterwards leaves it
  // valid.
  model->index(text);
  return TomlDocument(std::move(text), std::move(model));
}

// The empty path is the root and counts as a Table, so callers may ask about the parent of a
// top-level key without a special case. An empty array is an OtherValue.
TomlKind TomlDocument::kind(const TomlPath& path) const {
  const toml::node* node = find_node(model_->root, path);
  if (node == nullptr) return TomlKind::Missing;
  if (const auto* table = node->as_table())
    return table->is_inline() ? TomlKind::InlineTable : TomlKind::Table;
  if (const auto* array = node->as_array())
    return is_header_array(*array) ? TomlKind::ArrayOfTables : TomlKind::OtherValue;
  if (node->is_string()) return TomlKind::String;
  if (node->is_boolean()) return TomlKind::Boolean;
  return TomlKind::OtherValue;
}

std::optional<std::string> TomlDocument::string_at(const TomlPath& path) const {
  const toml::node* node = find_node(model_->root, path);
  if (node == nullptr || !node->is_string()) return std::nullopt;
  return node->as_string()->get();
}

std::optional<bool> TomlDocument::bool_at(const TomlPath& path) const {
  const toml::node* node = find_node(model_->root, path);
  if (node == nullptr || !node->is_boolean()) return std::nullopt;
  return node->as_boolean()->get();
}

// Zero stands for an empty table, a missing path and a value that is no table alike; kind() tells
// them apart.
std::size_t TomlDocument::entry_count(const TomlPath& path) const {
  const toml::node* node = find_node(model_->root, path);
  const auto* table = node != nullptr ? node->as_table() : nullptr;
  return table != nullptr ? table->size() : 0;
}

std::optional<std::string> TomlDocument::value_source(const TomlPath& path) const {
  for (const auto& statement : model_->statements) {
    if (statement.path != path) continue;
    // The key range ends before the "=", so the blanks and the sign are skipped. What is returned
    // is the value as written, quotes and inner comments included.
    std::size_t begin = statement.key_end;
    while (begin < statement.value_end && (is_blank(text_[begin]) || text_[begin] == '=')) ++begin;
    return text_.substr(begin, statement.value_end - begin);
  }
  // A table made by headers or dotted keys has no single piece of source and ends up with none.
  // Members of an inline table count only when their offsets were confirmed.
  if (const auto [table, i] = model_->inline_entry(path); table != nullptr && table->editable) {
    const auto& entry = table->entries[i];
    return text_.substr(entry.value_begin, entry.value_end - entry.value_begin);
  }
  return std::nullopt;
}

namespace {
// The node itself counts too. Ordinary arrays are searched as well as tables, but an array of
// inline tables is not a match.
bool has_array_of_tables(const toml::node& node) {
  if (const auto* array = node.as_array()) {
    if (is_header_array(*array)) return true;
    return std::any_of(array->begin(), array->end(),
                       [](const toml::node& element) { return has_array_of_tables(element); });
  }
  if (const auto* table = node.as_table()) {
    for (auto&& [key, child] : *table)
      if (has_array_of_tables(child)) return true;
  }
  return false;
}
}  // namespace

bool TomlDocument::holds_array_of_tables(const TomlPath& path) const {
  const toml::node* node = find_node(model_->root, path);
  return node != nullptr && has_array_of_tables(*node);
}

bool TomlDocument::same_values(const TomlDocument& other) const {
  // Compares the trees, so comments, spacing and the order of keys make no difference.
  return model_->root == other.model_->root;
}

// Replaces the bytes from `begin` up to `end`: equal offsets insert, an empty replacement removes.
// The new text is built and read aside, so a failure leaves this document as it was. Success
// replaces the model, which ends the life of references into it; callers return at once or fetch
// them anew.
Result<void> TomlDocument::splice(std::size_t begin, std::size_t end,
                                  std::string_view replacement) {
  std::string next = text_.substr(0, begin);
  next += replacement;
  next += std::string_view(text_).substr(end);
  auto reread = parse(std::move(next));
  if (!reread) return toml_error("the edited document does not read: " + reread.error().message());
  *this = std::move(*reread);
  return {};
}

Result<void> TomlDocument::set_string(const TomlPath& path, std::string_view value) {
  std::string rendered;
  base::append_toml_basic_string(rendered, value);
  return set_rendered(path, rendered);
}

Result<void> TomlDocument::set_bool(const TomlPath& path, bool value) {
  return set_rendered(path, value ? "true" : "false");
}

Result<void> TomlDocument::set_value_source(const TomlPath& path, std::string_view source) {
  // The source is put in as written, so a copied `0x10` does not turn into 16.
  return set_rendered(path, std::string(source));
}

// Tries the places in a fixed order: an existing key line, a member of an inline table, then a new
// line. The parent table must already exist, as it is not created here.
Result<void> TomlDocument::set_rendered(const TomlPath& path, const std::string& value) {
  if (path.empty()) return toml_error(std::string("no key to set"));
  for (const auto& statement : model_->statements) {
    if (statement.path != path) continue;
    // The key keeps its own spelling, dotted or quoted, while the spacing around "=" becomes one
    // blank on each side. Text after the value, such as a comment, is outside the range and stays.
    const std::string line =
        text_.substr(statement.key_begin, statement.key_end - statement.key_begin) + " = " + value;
    return splice(statement.key_begin, statement.value_end, line);
  }
  const TomlPath parent(path.begin(), path.end() - 1);
  if (kind(parent) == TomlKind::InlineTable) return set_in_inline(path, value);
  // What exists at this point has no key line, so it is made of headers or dotted keys and is
  // taken out piece by piece. It has to happen before `sections` is bound below, since removing
  // replaces the model.
  if (kind(path) != TomlKind::Missing) {
    if (auto removed = remove(path); !removed) return removed;
  }
  if (!parent.empty() && kind(parent) != TomlKind::Table)
    return toml_error(render_path(parent) + " is not a table");

  // The place and the key text of the new line.
  std::optional<std::size_t> at;
  std::string key;
  const auto& sections = model_->sections;
  std::optional<std::size_t> own_section;
  if (parent.empty()) {
    own_section = 0;
  } else {
    for (std::size_t s = 1; s < sections.size(); ++s)
      if (!sections[s].array && sections[s].path == parent) own_section = s;
  }
  if (own_section) {
    // The header already names the parent, so only the last segment is written.
    key = render_path(path, path.size() - 1);
    // Statements are in text order, so the last match is the lowest key line of the section.
    for (const auto& statement : model_->statements)
      if (statement.section == *own_section) at = statement.end;
    if (!at) {
      // A section without keys takes the line right after its header. The root takes the start of
      // the text, after a byte order mark, because a key placed below a header would belong to
      // that header's table.
      at = *own_section == 0 ? (text_.starts_with(kBom) ? kBom.size() : 0)
                             : sections[*own_section].header_end;
    }
  } else {
    // A table of dotted keys: after its last key line, with the same prefix.
    const Model::Statement* last = nullptr;
    // Looks for key lines that spell the parent in their own dotted key, from a section above it.
    // With `b.c = 1` under `[a]`, setting a.b.d finds that line (home a is shorter than the parent
    // a.b) and adds `b.d = ...` below it.
    for (const auto& statement : model_->statements) {
      const TomlPath& home = sections[statement.section].path;
      if (statement.path.size() > parent.size() && starts_with_path(statement.path, parent) &&
          home.size() < parent.size())
        last = &statement;
    }
    if (last != nullptr) {
      at = last->end;
      key = render_path(path, sections[last->section].path.size());
    } else {
      // Implied by deeper headers only: it gets a header of its own.
      if (auto added = add_header(parent); !added) return added;
      // The parent now has a section of its own, so the second call takes the first branch and
      // goes no deeper. This happens when only `[a.b.c]` is there and a key of a.b is set.
      return set_rendered(path, value);
    }
  }
  std::string line;
  // Without this break a new line at the end of the text would be joined to an unfinished last
  // line.
  if (*at == text_.size() && !text_.empty() && text_.back() != '\n') line += model_->line_end;
  line += key + " = " + value + model_->line_end;
  return splice(*at, *at, line);
}

Result<void> TomlDocument::set_in_inline(const TomlPath& path, const std::string& value) {
  const TomlPath parent(path.begin(), path.end() - 1);
  const Model::InlineTable* table = model_->inline_table(parent);
  if (table == nullptr || !table->editable)
    return toml_error(render_path(parent) + " cannot be edited in place");
  for (const auto& entry : table->entries) {
    // Only the value's bytes change; the spacing around the member stays.
    if (entry.path == path) return splice(entry.value_begin, entry.value_end, value);
  }
  std::string member;
  base::append_toml_key(member, path.back());
  member += " = " + value;
  // Replaces whatever blanks stood between the braces: `{}` becomes `{ k = 1 }`.
  if (table->entries.empty()) return splice(table->open + 1, table->close, " " + member + " ");
  // Goes right after the last value, before any blank in front of the brace: `{ a = 1 }` becomes
  // `{ a = 1, b = 2 }`.
  const std::size_t at = table->entries.back().value_end;
  return splice(at, at, ", " + member);
}

Result<void> TomlDocument::remove_from_inline(const TomlPath& path) {
  const auto [table, i] = model_->inline_entry(path);
  // Nothing to remove counts as success.
  if (table == nullptr) return {};
  if (!table->editable) return toml_error(render_path(table->path) + " cannot be edited in place");
  const auto& entries = table->entries;
  // A member takes the comma on one side with it. From `{ a = 1, b = 2 }`, removing a cuts up to
  // the key of b and leaves `{ b = 2 }`; removing b cuts from the end of the value of a and leaves
  // `{ a = 1 }`.
  if (i + 1 < entries.size()) return splice(entries[i].key_begin, entries[i + 1].key_begin, "");
  if (i > 0) return splice(entries[i - 1].value_end, entries[i].value_end, "");
  return splice(table->open + 1, table->close, "");
}

// Copies from `other` what is missing here, going down through tables that both have. A value
// already present is kept, even where the two differ. The nodes walked belong to `other`, so the
// edits made here do not disturb the loop.
Result<void> TomlDocument::add_missing(const TomlDocument& other, const TomlPath& path) {
  if (path.empty()) return toml_error(std::string("no table to copy"));
  const toml::node* node = find_node(other.model_->root, path);
  if (node == nullptr) return {};
  const TomlKind here = kind(path);
  if (here == TomlKind::Missing) {
    // A value with source of its own is copied whole, as written, and needs no descent.
    if (auto source = other.value_source(path)) return set_value_source(path, *source);
    if (!node->is_table()) return {};  // an array of tables is not copied
    const TomlPath parent(path.begin(), path.end() - 1);
    auto added =
        kind(parent) == TomlKind::InlineTable ? set_value_source(path, "{}") : add_table(path);
    if (!added) return added;
  } else if (here != TomlKind::Table && here != TomlKind::InlineTable) {
    return {};
  }
  const auto* table = node->as_table();
  if (table == nullptr) return {};
  for (auto&& [key, child] : *table) {
    TomlPath child_path = path;
    child_path.emplace_back(key.str());
    if (auto copied = add_missing(other, child_path); !copied) return copied;
  }
  return {};
}

Result<void> TomlDocument::add_table(const TomlPath& path) {
  if (path.empty()) return toml_error(std::string("no table to add"));
  const TomlKind existing = kind(path);
  // Asking for a table that is there succeeds without touching the text. An inline table is
  // refused, as a header cannot extend it.
  if (existing == TomlKind::Table) return {};
  if (existing != TomlKind::Missing) return toml_error(render_path(path) + " is not a table");
  // A header implies the tables above it that are missing.
  for (TomlPath parent(path.begin(), path.end() - 1); !parent.empty(); parent.pop_back()) {
    const TomlKind above = kind(parent);
    // The walk goes upwards and can stop here: find_node passes through tables only, so what lies
    // above a table is a table too. With `a = 1`, adding a.b.c finds a.b missing, then a as a
    // value, and refuses.
    if (above == TomlKind::Table) break;
    if (above != TomlKind::Missing) return toml_error(render_path(parent) + " is not a table");
  }
  return add_header(path);
}

// Goes at the end of the text, where a header cannot take over key lines that belong to another
// section.
Result<void> TomlDocument::add_header(const TomlPath& path) {
  std::string block;
  if (!text_.empty()) {
    if (text_.back() != '\n') block += model_->line_end;
    // A blank line before the header, unless the text ends in one.
    const std::size_t last_line =
        model_->line_starts.back() == text_.size() && model_->line_starts.size() >= 2
            ? model_->line_starts[model_->line_starts.size() - 2]
            : model_->line_starts.back();
    const std::string_view tail = std::string_view(text_).substr(last_line);
    if (!base::unicode::trim_white_space(tail).empty()) block += model_->line_end;
  }
  block += "[" + render_path(path) + "]" + model_->line_end;
  return splice(text_.size(), text_.size(), block);
}

Result<void> TomlDocument::remove(const TomlPath& path) {
  // One piece at a time, reading the text again after each; every pass
  // removes at least one line, so the loop ends.
  for (;;) {
    // Fetched anew on each pass, because the splice of the pass before replaced the model.
    const auto& statements = model_->statements;
    const auto& sections = model_->sections;
    const auto statement =
        std::find_if(statements.begin(), statements.end(),
                     [&](const Model::Statement& s) { return starts_with_path(s.path, path); });
    if (statement != statements.end()) {
      // Cuts whole lines, with the indentation and a comment after the value. Matching by prefix
      // also takes the key lines of tables below `path`.
      if (auto spliced = splice(statement->line_begin, statement->end, ""); !spliced)
        return spliced;
      continue;
    }
    // A member of an inline table.
    if (model_->inline_entry(path).first != nullptr) {
      if (auto removed = remove_from_inline(path); !removed) return removed;
      continue;
    }
    // Reached once no key line or inline member is left. The search begins after the root, which
    // has no header to cut. Finding none ends the loop with success, also when `path` was never
    // there.
    std::size_t s = 1;
    while (s < sections.size() && !starts_with_path(sections[s].path, path)) ++s;
    if (s >= sections.size() || path.empty()) return {};
    const Model::Section& section = sections[s];
    std::size_t begin = section.header_begin;
    std::size_t end = section.end;
    const auto& lines = model_->line_starts;
    // upper_bound finds the first line that starts after the offset, and the line before it holds
    // the offset. With starts 0, 4 and 9, offset 5 gives 2 - 1 = 1.
    auto line_at = [&](std::size_t offset) {
      return static_cast<std::size_t>(std::upper_bound(lines.begin(), lines.end(), offset) -
                                      lines.begin()) -
             1;
    };
    auto line_text = [&](std::size_t l) {
      const std::size_t from = lines[l];
      const std::size_t to = model_->line_start_after(text_, l + 1);
      return base::unicode::trim_white_space(std::string_view(text_).substr(from, to - from));
    };
    if (end < text_.size()) {
      // The comment lines right above the next header belong to it.
      std::size_t l = line_at(end);
      // Going up stops at the end of the removed header, so the cut cannot become shorter than
      // that line. Covered lines are left alone: a "#" there is part of a value, not a comment.
      while (l > 0 && lines[l - 1] >= section.header_end && !model_->covered[l - 1] &&
             line_text(l - 1).starts_with("#"))
        --l;
      end = lines[l];
    } else {
      // At the end of the text the blank lines before the header go too.
      std::size_t l = line_at(begin);
      while (l > 0 && !model_->covered[l - 1] && line_text(l - 1).empty()) --l;
      // Takes back the blank line that add_header puts in: from "a = 1\n\n[b]\n", removing b
      // leaves "a = 1\n".
      begin = lines[l];
    }
    if (auto spliced = splice(begin, end, ""); !spliced) return spliced;
  }
}

}  // namespace tarsk::core::cli_config
