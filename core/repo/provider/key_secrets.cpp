#include "core/repo/provider/key_secrets.hpp"

#include <algorithm>

#include "core/repo/provider/bedrock_credential.hpp"

namespace tarsk::core {

std::vector<std::string> secret_texts_of_key(ProviderType type, std::string_view secret) {
  std::vector<std::string> texts;
  auto add = [&](std::string_view text) {
    if (!text.empty() && std::find(texts.begin(), texts.end(), text) == texts.end()) {
      texts.emplace_back(text);
    }
  };
  if (type == ProviderType::bedrock) {
    if (auto credential = parse_stored_bedrock_credential(secret)) {
      add(credential->access_key_id);
      add(credential->secret_access_key);
      if (credential->session_token) add(*credential->session_token);
    } else {
      add(secret);
    }
  } else {
    add(secret);
  }
  std::stable_sort(texts.begin(), texts.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return texts;
}

}  // namespace tarsk::core
