#pragma once

// A TOML document that is edited by splicing its text: every byte outside
// the spans an edit rewrites stays as it was (comments, blank lines, key
// order, quoting, literal and multi-line strings, dotted keys, CRLF line
// ends). toml++ reads the document and tells where each key and value lies;
// the headers of tables are found on the lines no value covers. After every
// edit the text is read again, so the queries always describe the text.
//
// What the edits write:
// - a value set on an existing key line replaces that line's key and value
//   with the key as written, " = " and the new value; a comment after the
//   value stays;
// - a new key goes on a line of its own after the last key line of its
//   table (after the header when the table has none; the top of the
//   document for the root table); in a table made of dotted keys it is
//   written with the same dotted prefix;
// - a new table gets a header line of its own at the end of the document,
//   after a blank line;
// - removal deletes key lines whole (with their trailing comment) and table
//   sections from their header to the comments that belong to the next
//   header; a section removed at the end of the document takes the blank
//   lines before it along;
// - in an inline table (`m = { a = 1, b = { c = 2 } }`) a member's value is
//   replaced in its place, a new member goes after the last (", k = v"),
//   and a removed one takes its separator along; an inline table written
//   with dotted keys inside is not edited ("… cannot be edited in place").
// New lines end the way the document's first line does ("\r\n" or "\n").
//
// Texts are TOML 1.0 and must be valid UTF-8 (the reader refuses anything
// else). Nothing here touches a file.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tarsk::core::cli_config {

// A key path from the root: {"model_providers", "any", "base_url"}.
using TomlPath = std::vector<std::string>;

// What a path names.
enum class TomlKind {
  Missing,  // nothing, or a path through something that is not a table
  String,
  Boolean,
  OtherValue,     // a number, date, time or array of values
  Table,          // a standard table: a [header], implied by deeper headers, or dotted keys
  InlineTable,    // { ... }
  ArrayOfTables,  // [[header]]
};

class TomlDocument {
 public:
  // Reads `text`. Errors are Validation errors whose message is the
  // reader's description and where it met the fault: "... at line 2,
  // column 5"; callers quote the message in their own words.
  static Result<TomlDocument> parse(std::string text);

  TomlDocument(TomlDocument&&) noexcept;
  TomlDocument& operator=(TomlDocument&&) noexcept;
  ~TomlDocument();

  const std::string& text() const { return text_; }

  TomlKind kind(const TomlPath& path) const;
  std::optional<std::string> string_at(const TomlPath& path) const;
  std::optional<bool> bool_at(const TomlPath& path) const;
  // The number of keys of the table at `path` (0 when it is not a table).
  std::size_t entry_count(const TomlPath& path) const;
  // The value of the key line of `path` as written ("'gpt-5'", "[1, 2]"),
  // or none when no key line sets `path` (a table, or nothing).
  std::optional<std::string> value_source(const TomlPath& path) const;
  // Whether an array of tables lies at or below `path`.
  bool holds_array_of_tables(const TomlPath& path) const;
  // Whether both documents hold the same tables and values, however they
  // are written.
  bool same_values(const TomlDocument& other) const;

  // Sets the value at `path` (a non-empty path whose parent is the root, a
  // standard table or an inline table; see `add_table`). Whatever held the key before goes:
  // a value is replaced in its place, a table is removed first.
  // The errors (Validation) name a fault of the editor itself (its result
  // would not read) or a parent that is not a standard table.
  Result<void> set_string(const TomlPath& path, std::string_view value);
  Result<void> set_bool(const TomlPath& path, bool value);
  // Sets the value at `path` to a value written as `source` (what
  // value_source gave, from this document or another), as set_string does.
  Result<void> set_value_source(const TomlPath& path, std::string_view source);
  // Adds the standard table `path` with a header of its own when nothing is
  // there (the header implies the tables above it that are missing); an
  // existing standard table stays as it is. Anything else at the path, or
  // above it, is an error.
  Result<void> add_table(const TomlPath& path);
  // Removes every key line and table section at `path` and below (or the
  // member of an inline table); nothing happens when nothing is there.
  Result<void> remove(const TomlPath& path);
  // Copies into this document each value of `other` at or below `path` that
  // this one lacks, written as `other` writes it (`value_source`); a table
  // this one lacks is added with a header of its own (or as `{}` in an
  // inline table). What this document holds there already stays; an array
  // of tables is not copied.
  Result<void> add_missing(const TomlDocument& other, const TomlPath& path);

 private:
  struct Model;
  TomlDocument(std::string text, std::unique_ptr<Model> model);
  Result<void> set_rendered(const TomlPath& path, const std::string& value);
  Result<void> set_in_inline(const TomlPath& path, const std::string& value);
  Result<void> remove_from_inline(const TomlPath& path);
  Result<void> add_header(const TomlPath& path);
  Result<void> splice(std::size_t begin, std::size_t end, std::string_view replacement);

  std::string text_;
  std::unique_ptr<Model> model_;
};

}  // namespace tarsk::core::cli_config
