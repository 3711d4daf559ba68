#pragma once

// An ICU regular expression and its replace-all, through the C interface of
// libicui18n, which is loaded the first time a pattern is compiled rather
// than when the program starts (a start uses none; the tokenizer of a local
// embedding model does). libicuuc, which the text helpers use everywhere,
// stays linked.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

struct URegularExpression;

namespace tarsk::core {

class IcuRegex {
 public:
  // The pattern in `utf8` compiled (ill-formed UTF-8 reads as U+FFFD, as
  // ICU's own conversion does), or a Validation error whose text is the ICU
  // error name ("U_REGEX_MISMATCHED_PAREN"); an Io error when the library
  // could not be loaded.
  static Result<std::unique_ptr<const IcuRegex>> compile(std::string_view utf8);

  ~IcuRegex();
  IcuRegex(const IcuRegex&) = delete;
  IcuRegex& operator=(const IcuRegex&) = delete;

  // `text` with every match replaced by `replacement` (in ICU's replacement
  // syntax: "$1" a group, "\\$" a dollar sign), or a Validation error whose
  // text is the ICU error name. Safe from several threads at once: each call
  // works on a clone of the pattern.
  Result<std::string> replace_all(std::string_view text, std::u16string_view replacement) const;

  // `utf8` as UTF-16, ill-formed sequences as U+FFFD.
  static std::u16string utf16(std::string_view utf8);

 private:
  explicit IcuRegex(URegularExpression* compiled) : compiled_(compiled) {}
  URegularExpression* compiled_;
};

}  // namespace tarsk::core
