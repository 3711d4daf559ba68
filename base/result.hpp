#pragma once

#include <expected>
#include <utility>

namespace tarsk {

// Early return for std::expected values: evaluates `expr`; on error returns
// the error from the enclosing function, otherwise yields the value.
//   auto stmt = TRY(conn.prepare("SELECT 1"));
//   TRY(stmt.run());
// The enclosing function's error type must be constructible from the error
// type of `expr`. Use it as a statement or as the whole initialiser: its
// early return skips the destructors of temporaries already built in the
// same expression (GCC's statement expressions), so `Json{{"a", x},
// {"b", TRY(read())}}` leaks the parts built before the error.
#define TRY(expr)                                                   \
  ({                                                                \
    auto&& tarsk_try_result_ = (expr);                              \
    if (!tarsk_try_result_.has_value())                             \
      return std::unexpected(std::move(tarsk_try_result_).error()); \
    std::move(tarsk_try_result_).value();                           \
  })

}  // namespace tarsk
