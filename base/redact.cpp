#include "base/redact.hpp"

#include <algorithm>

namespace tarsk::base {

std::string redact_secret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (;;) {
    const std::size_t found = text.find(secret, from);
    if (found == std::string_view::npos) break;
    out.append(text.substr(from, found - from));
    out += kRedactedMarker;
    from = found + secret.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  // Most texts hold no secret: they cost one search for each and come back
  // as they are.
  if (std::none_of(secrets.begin(), secrets.end(), [&](const std::string& secret) {
        return !secret.empty() && text.find(secret) != std::string_view::npos;
      })) {
    return std::string(text);
  }
  std::vector<std::string_view> ordered;
  ordered.reserve(secrets.size());
  for (const auto& secret : secrets) {
    if (!secret.empty()) ordered.push_back(secret);
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string out(text);
  for (std::string_view secret : ordered) out = redact_secret(out, secret);
  return out;
}

}  // namespace tarsk::base
