#pragma once

// Where in a JSON text a record read stopped. The readers work on a parsed
// value, which keeps no positions; while a `ReadTrace` lives on a thread,
// the sequence and record readers of that thread note, as an error passes
// through them, which element or member it came from, and the trace then
// finds that value in the text the value was parsed from:
//
//   auto document = TRY(parse(text));
//   ReadTrace trace;
//   auto record = kTable.read(document);
//   if (!record) message = record.error().message + trace.position_in(text);
//
// The position is the last byte of the value the error is about: of the
// offending value for a wrong type or value, of the record for a missing
// member (its closing brace), of the repeated key for a duplicate member.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::base::json {

class ReadTrace {
 public:
  ReadTrace();
  ~ReadTrace();
  ReadTrace(const ReadTrace&) = delete;
  ReadTrace& operator=(const ReadTrace&) = delete;

  // " at line L column C" (both from 1, columns in bytes) of the last
  // failed read, in the text its value was parsed from; the start of the
  // text when no read failed since the trace began.
  std::string position_in(std::string_view text) const;
  // The byte offset that position names.
  std::size_t offset_in(std::string_view text) const;

  // ---- what the readers call
  // The thread's trace, or null.
  static ReadTrace* active();
  // An error passes out of element or member `ordinal` (members counted in
  // the order written, repeats included); `key` when it is about the
  // member's key rather than its value.
  void passed_through(std::size_t ordinal, bool key = false);
  // A new read begins: what an earlier failed read noted is dropped.
  void restart() { steps_.clear(), key_ = false; }

 private:
  std::vector<std::size_t> steps_;  // innermost first
  bool key_ = false;
  ReadTrace* outer_;
};

// " at line L column C" of a byte offset.
std::string line_column_text(std::string_view text, std::size_t offset);

}  // namespace tarsk::base::json
