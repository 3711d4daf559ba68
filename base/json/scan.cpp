/*
 * Builds a Json tree by recursive descent over the scanner's single cursor, each child written
 * straight into its slot in the parent. A refusal can leave that tree half filled, so the
 * whole-text entry point returns it only after full success.
 */
#include "base/json/scan.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <utility>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"

namespace tarsk::base::json {

bool Scanner::value(std::size_t depth, Json& out) {
  switch (next()) {
    case '"': {
      std::string text;
      if (!string(&text)) return false;
      out = std::move(text);
      return true;
    }
    case '{':
      out = Json::object();
      return object(depth, [&](std::string_view name, std::size_t inner) {
        return value(inner, append_member(out, std::string(name), Json()));
      });
    case '[': {
      out = Json::array();
      // Each element's reference is used only until its own value is read, so a later growth of
      // the array cannot leave it dangling.
      auto& elements = out.get_ref<Json::array_t&>();
      return array(depth, [&](std::size_t inner) { return value(inner, elements.emplace_back()); });
    }
    case 't':
      if (!literal("true")) return false;
      out = true;
      return true;
    case 'f':
      if (!literal("false")) return false;
      out = false;
      return true;
    case 'n':
      if (!literal("null")) return false;
      out = nullptr;
      return true;
    default:
      break;
  }
  // The end of the text and stray bytes land here too; scan_number refuses them for want of a
  // digit.
  Number number;
  if (!scan_number(number)) return false;
  switch (number.kind) {
    case Number::Kind::Unsigned:
      out = number.unsigned_value;
      return true;
    case Number::Kind::Signed:
      out = number.signed_value;
      return true;
    // 18446744073709551616 comes here: its first 19 digits exceed (2^64-1 - 6) / 10.
    case Number::Kind::Double:
      break;
  }
  // As `parse` converts it (correctly rounded, an underflow to zero kept);
  // the scanner takes no number whose double could be infinite.
  const std::string digits(text_.substr(number.begin, number.end - number.begin));
  // strtod needs a terminated string, which a view into the text is not.
  out = std::strtod(digits.c_str(), nullptr);
  return true;
}

std::optional<Json> scan_whole_value(std::string_view text) {
  Scanner scan(text, kMaxDepth);
  Json value;
  // Trailing white space passes, but "1 2" gives none.
  if (!scan.value(0, value) || !scan.at_end()) return std::nullopt;
  return value;
}

}  // namespace tarsk::base::json
