#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tarsk::base::sqlite {

// An error reported by SQLite (or by this layer, with code SQLITE_ERROR):
// the extended result code and the message text.
struct Error {
  int code = 0;
  std::string message;

  // An error raised by our own code rather than by SQLite (code SQLITE_ERROR).
  static Error generic(std::string message) { return Error{1, std::move(message)}; }
};

// True for SQLITE_BUSY and its extended codes: another connection holds the
// lock the statement needed (and the busy wait, if any, ran out).
bool is_busy(const Error& error);

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace tarsk::base::sqlite
