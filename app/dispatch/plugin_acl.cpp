#include "app/dispatch/plugin_acl.hpp"

#include <fmt/format.h>

namespace tarsk::app {

WindowLabelPattern WindowLabelPattern::compile(std::string_view pattern) {
  WindowLabelPattern out;
  out.text_ = std::string(pattern);
  out.leading_star_ = pattern.starts_with('*');
  out.trailing_star_ = pattern.ends_with('*');
  std::size_t start = 0;
  while (start <= pattern.size()) {
    const std::size_t star = pattern.find('*', start);
    const std::size_t end = star == std::string_view::npos ? pattern.size() : star;
    if (end > start) out.pieces_.emplace_back(pattern.substr(start, end - start));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  return out;
}

bool WindowLabelPattern::matches(std::string_view label) const {
  if (text_.find('*') == std::string::npos) return label == text_;
  // The first piece is anchored at the start unless a star leads, the last
  // at the end unless a star trails; the ones between are taken leftmost,
  // which is never worse for what follows.
  std::size_t first = 0;
  std::size_t last = pieces_.size();
  std::size_t pos = 0;
  if (!leading_star_ && first < last) {
    if (!label.starts_with(pieces_[first])) return false;
    pos = pieces_[first].size();
    ++first;
  }
  std::size_t end = label.size();
  if (!trailing_star_ && first < last) {
    const std::string& tail = pieces_[last - 1];
    if (end - pos < tail.size() || label.substr(end - tail.size()) != tail) return false;
    end -= tail.size();
    --last;
  }
  for (std::size_t i = first; i < last; ++i) {
    const std::size_t found = label.substr(0, end).find(pieces_[i], pos);
    if (found == std::string_view::npos) return false;
    pos = found + pieces_[i].size();
  }
  return pos <= end;
}

bool CommandAuthority::allows(std::string_view key, std::string_view window_label) const {
  if (denied.contains(key)) return false;
  auto found = grants.find(key);
  if (found == grants.end()) return false;
  for (const auto& grant : found->second) {
    if (!grant.local_origin) continue;
    for (const auto& pattern : grant.windows) {
      if (pattern.matches(window_label)) return true;
    }
    // The webview of a window carries the window's label.
    for (const auto& webview : grant.webviews) {
      if (webview.matches(window_label)) return true;
    }
  }
  return false;
}

std::string not_allowed_by_acl(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

}  // namespace tarsk::app
