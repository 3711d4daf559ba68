/*
 * Follows a pointer from the root one token at a time, keeping a bare pointer to the value reached
 * so far. Each token is cut at the next slash, unescaped, and then used as a member name or an
 * array index according to the value it meets. Nothing is copied, so the result lives no longer
 * than root.
 */
#include "base/json/pointer.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tarsk::base::json {

namespace {

// The reference token with its escapes undone, or none when an escape is
// not "~0" or "~1".
std::optional<std::string> unescape_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  // One pass undoes each escape once: "~01" becomes "~1", not "/".
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out += token[i];
      continue;
    }
    if (i + 1 == token.size()) return std::nullopt;
    const char next = token[++i];
    if (next == '0') {
      out += '~';
    } else if (next == '1') {
      out += '/';
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::size_t> array_index(std::string_view token, std::size_t size) {
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  std::size_t index = 0;
  for (const char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    // Past the array's end already: no need to read further (and no overflow).
    if (index > size) return std::nullopt;
    index = index * 10 + digit;
  }
  if (index >= size) return std::nullopt;
  return index;
}

}  // namespace

const Json* find_pointer(const Json& root, std::string_view pointer) {
  if (pointer.empty()) return &root;
  if (pointer.front() != '/') return nullptr;
  const Json* current = &root;
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = pointer.find('/', start);
    // The cut comes before unescaping, so a "~1" never splits a token. A pointer ending in "/"
    // gives a last empty token, which can name the member "" but no element.
    const std::string_view raw = pointer.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const auto token = unescape_token(raw);
    if (!token) return nullptr;
    if (current->is_object()) {
      const auto member = current->find(*token);
      if (member == current->end()) return nullptr;
      current = &*member;
    } else if (current->is_array()) {
      const auto index = array_index(*token, current->size());
      if (!index) return nullptr;
      current = &(*current)[*index];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return current;
    start = slash + 1;
  }
}

}  // namespace tarsk::base::json
