#pragma once

// A CSV reader (RFC 4180 with the usual allowances) for the marketplace's
// prompt files:
//   - fields separated by commas; a field may be enclosed in double quotes,
//     inside which commas, CR and LF are plain text and "" stands for one
//     double quote;
//   - a record ends at CR, LF or CR LF; empty lines are skipped, so a file
//     may end with or without a line break;
//   - a double quote inside an unquoted field is taken as it stands, and
//     text after a closing quote joins the field ("ab"c reads as abc);
//   - the first record is the header, and every record must have as many
//     fields as it;
//   - nothing is trimmed.
// Errors are a `CsvError`, whose message is one of
//   "quoted field starting on line {line} is not closed"
//   "record {n} (line {line}) has {k} fields, but the header has {h}"
// (records counted from 1, the header being record 1; lines from 1).

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::core {

struct CsvError {
  enum class Kind {
    // A quoted field runs to the end of the text.
    UnclosedQuote,
    // A record has another number of fields than the header.
    FieldCount,
  };
  Kind kind = Kind::UnclosedQuote;
  // The line the quoted field or the record begins on.
  std::size_t line = 0;
  // FieldCount: the record's number, its fields and the header's.
  std::size_t record = 0;
  std::size_t fields = 0;
  std::size_t header_fields = 0;

  std::string message() const;
  bool operator==(const CsvError&) const = default;
};

struct CsvTable {
  std::vector<std::string> header;  // empty for a text without records
  std::vector<std::vector<std::string>> records;
};

std::expected<CsvTable, CsvError> read_csv_table(std::string_view text);

// The same records one at a time, nothing kept: `on_header` gets the header
// when the text has a record, then `on_record` every record after it, in
// order, each checked against the header first. The first error stops the
// reading; the records before it have been handed over.
std::expected<void, CsvError> read_csv_records(
    std::string_view text, const std::function<void(std::vector<std::string>&&)>& on_header,
    const std::function<void(std::vector<std::string>&&)>& on_record);

}  // namespace tarsk::core
