/*
 * Guesses a model's type and capabilities from the words in its id and name. Both texts are first
 * cut into lower-case tokens, and these are then compared as whole words with fixed tables. The
 * type tests run in a set order and the first match decides; a model that matches none is a chat
 * model.
 */
#include "core/types/model_heuristics.hpp"

#include <algorithm>

#include "base/unicode.hpp"

namespace tarsk::core {
namespace {

using Tokens = std::vector<std::string>;

// Compares whole tokens, so a table word inside a longer token does not count. The table entries
// must be lower case, because the tokens are.
template <std::size_t N>
bool has_token_in(const Tokens& tokens, const std::array<std::string_view, N>& table) {
  return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& token) {
    return std::find(table.begin(), table.end(), token) != table.end();
  });
}

bool has_adjacent_pair(const Tokens& tokens, std::string_view first, std::string_view second) {
  // Written as i + 1 < size so that an empty list ends at once; size() - 1 would wrap round to a
  // huge number.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i] == first && tokens[i + 1] == second) return true;
  }
  return false;
}

bool has_image_token_pair(const Tokens& tokens) {
  return std::any_of(
      IMAGE_MODEL_TOKEN_PAIRS.begin(), IMAGE_MODEL_TOKEN_PAIRS.end(),
      [&](const auto& pair) { return has_adjacent_pair(tokens, pair.first, pair.second); });
}

// Plain range tests do not depend on the locale and accept negative char values, which
// std::isalnum does not.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// TextChat always comes first, then Vision, then Reasoning. FunctionCalling is never inferred from
// a name.
std::vector<ModelCapability> capabilities_of(const Tokens& tokens) {
  std::vector<ModelCapability> capabilities = {ModelCapability::TextChat};
  if (has_token_in(tokens, VISION_MODEL_TOKENS)) capabilities.push_back(ModelCapability::Vision);
  if (has_token_in(tokens, REASONING_MODEL_TOKENS)) {
    capabilities.push_back(ModelCapability::Reasoning);
  }
  return capabilities;
}

}  // namespace

// The id "Foo-7B" with the name "Foo Vision" gives foo, 7b, foo, vision; repeats are kept and
// order matters for the pair tests.
std::vector<std::string> tokenize_model_name(std::string_view model_id, std::string_view name) {
  std::vector<std::string> tokens;
  std::string current;
  auto take = [&](std::string_view text) {
    // Bytes of non-ASCII characters are never ASCII letters or digits, so
    // they separate tokens like any other punctuation.
    for (char c : text) {
      if (is_ascii_alnum(c)) {
        current.push_back(base::unicode::ascii_lower(c));
      } else if (!current.empty()) {
        tokens.push_back(std::move(current));
        // A moved-from string has unspecified contents, so it is emptied before the next token
        // starts.
        current.clear();
      }
    }
  };
  take(model_id);
  // The space ends the last token of the id; without it "foo" and "bar" would join into "foobar".
  take(" ");
  take(name);
  // Text that ends in a letter or digit leaves its last token pending.
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

bool has_stable_diffusion_pair(const std::vector<std::string>& tokens) {
  return has_adjacent_pair(tokens, "stable", "diffusion");
}

bool has_voice_token(const std::vector<std::string>& tokens) {
  return has_token_in(tokens, VOICE_MODEL_TOKENS);
}

std::pair<ModelType, std::vector<ModelCapability>> infer_model_type(std::string_view model_id,
                                                                    std::string_view name) {
  const Tokens tokens = tokenize_model_name(model_id, name);
  // The order decides names that match several tables: one with both a rerank and an embedding
  // token is Rerank.
  if (has_token_in(tokens, RERANK_MODEL_TOKENS)) return {ModelType::Rerank, {}};
  if (has_token_in(tokens, EMBEDDING_MODEL_TOKENS)) return {ModelType::Embedding, {}};
  if (has_token_in(tokens, IMAGE_MODEL_TOKENS) || has_image_token_pair(tokens)) {
    return {ModelType::Image, {}};
  }
  if (has_voice_token(tokens)) {
    // "realtime" only refines a model that already has a voice token; it does not select the Voice
    // type at this point.
    const bool realtime = std::find(tokens.begin(), tokens.end(), "realtime") != tokens.end();
    if (realtime) return {ModelType::Voice, {ModelCapability::RealtimeVoice}};
    return {ModelType::Voice, {}};
  }
  return {ModelType::Chat, capabilities_of(tokens)};
}

// Does not consider the type, so even a name that infer_model_type classes as Image gets TextChat
// here.
std::vector<ModelCapability> infer_model_capabilities(std::string_view model_id,
                                                      std::string_view name) {
  return capabilities_of(tokenize_model_name(model_id, name));
}

}  // namespace tarsk::core
