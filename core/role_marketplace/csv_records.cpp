/*
 * Splits CSV text into records in a single forward pass and hands each one to a callback. The
 * scanner keeps the byte position and line number between calls, while the reader above it counts
 * records and compares their widths with the header. The table form is built on the streaming
 * form, so both accept the same texts and give the same errors. A record is passed on only after
 * its width is checked.
 */
#include "core/role_marketplace/csv_records.hpp"

#include <fmt/format.h>

#include <cstddef>

namespace tarsk::core {
namespace {

// Splits the text into records of fields, one record at a time.
class CsvScanner {
 public:
  explicit CsvScanner(std::string_view text) : text_(text) {}

  // The next record: false at the end of the text. `line` is set to the
  // line the record begins on.
  std::expected<bool, CsvError> next(std::vector<std::string>& fields, std::size_t& line) {
    fields.clear();
    // Empty lines between records are skipped.
    while (pos_ < text_.size() && (text_[pos_] == '\r' || text_[pos_] == '\n')) skip_line_end();
    // Also the way out after a last record without a line break: that call returned true at the
    // end of the text, and this one finds nothing left.
    if (pos_ >= text_.size()) return false;
    line = line_;
    std::string field;
    bool quoted = false;
    std::size_t quote_line = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (quoted) {
        if (c == '"') {
          // A doubled quote adds one quote and stays inside the field, so "a""b" in quotes reads
          // as a"b.
          if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
            field.push_back('"');
            pos_ += 2;
          } else {
            quoted = false;
            ++pos_;
          }
          continue;
        }
        // CR LF counts as one line, at its LF; both bytes still go into the field.
        if (c == '\n' || (c == '\r' && !(pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n')))
          ++line_;
        field.push_back(c);
        ++pos_;
        continue;
      }
      if (c == ',') {
        fields.push_back(std::move(field));
        // A moved-from string has unspecified contents, so it is emptied before reuse.
        field.clear();
        ++pos_;
        continue;
      }
      if (c == '\r' || c == '\n') {
        skip_line_end();
        fields.push_back(std::move(field));
        return true;
      }
      if (c == '"' && field_starts()) {
        quoted = true;
        quote_line = line_;
        ++pos_;
        continue;
      }
      field.push_back(c);
      ++pos_;
    }
    // Reports the line of the opening quote, not the end of the text where the scan stopped.
    if (quoted) return std::unexpected(CsvError{CsvError::Kind::UnclosedQuote, quote_line});
    // The last field is added even when empty, so a text ending in "a," gives two fields.
    fields.push_back(std::move(field));
    return true;
  }

 private:
  // Whether the position is the first byte of a field.
  bool field_starts() const {
    if (pos_ == 0) return true;
    const char before = text_[pos_ - 1];
    return before == ',' || before == '\r' || before == '\n';
  }

  // Steps over one CR, LF or CR LF.
  void skip_line_end() {
    // The position must be on a CR or LF; there is no bounds check for that byte.
    if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++line_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

}  // namespace

std::string CsvError::message() const {
  switch (kind) {
    case Kind::UnclosedQuote:
      return fmt::format("quoted field starting on line {} is not closed", line);
    case Kind::FieldCount:
      return fmt::format("record {} (line {}) has {} fields, but the header has {}", record, line,
                         fields, header_fields);
  }
  return {};
}

std::expected<void, CsvError> read_csv_records(
    std::string_view text, const std::function<void(std::vector<std::string>&&)>& on_header,
    const std::function<void(std::vector<std::string>&&)>& on_record) {
  CsvScanner scanner(text);
  std::vector<std::string> fields;
  std::size_t header_fields = 0;
  std::size_t line = 0;
  std::size_t record_number = 0;
  for (;;) {
    auto more = scanner.next(fields, line);
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return {};
    ++record_number;
    if (record_number == 1) {
      // The width is taken before the move, which may leave the vector empty.
      header_fields = fields.size();
      on_header(std::move(fields));
    } else if (fields.size() != header_fields) {
      return std::unexpected(
          CsvError{CsvError::Kind::FieldCount, line, record_number, fields.size(), header_fields});
    } else {
      on_record(std::move(fields));
    }
    fields = {};
  }
}

std::expected<CsvTable, CsvError> read_csv_table(std::string_view text) {
  CsvTable table;
  auto read = read_csv_records(
      text, [&](std::vector<std::string>&& header) { table.header = std::move(header); },
      [&](std::vector<std::string>&& record) { table.records.push_back(std::move(record)); });
  // Records gathered before the error are dropped with the local table.
  if (!read) return std::unexpected(std::move(read).error());
  return table;
}

}  // namespace tarsk::core
